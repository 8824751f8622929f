#pragma once

// ntfs::NTFSDriver: a mounted NTFS volume. The mount checks the boot sector
// through the imaging processor's codec (common/fs_formats/ntfs_format.h, the one
// layout of NTFS records in this code base) and keeps the volume geometry;
// the record, attribute and index objects join as they are built.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "file/filesys/driver_windows.h"
#include "common/fs_formats/ntfs_format.h"

namespace ntfs {

class NTFSFile;
class Mft;
class FileRecordsManager;
class UpcaseTable;
class ClusterAllocator;
class ObjIdStorage;
class ReparsePointStorage;
class SecureStorage;

class NTFSDriver;

// The step that must run once per mount before its first change reaches
// the disk: the clearing of the log file's restart areas. Prepare throws to
// refuse the change; it is asked again at the next change then.
class WritePreparation {
 public:
  virtual ~WritePreparation() = default;
  virtual void Prepare(NTFSDriver& driver) = 0;
};

// What $AttrDef says of one attribute type.
struct AttrDefinition {
  static constexpr std::uint32_t kMustBeResident = 0x40;
  std::uint32_t flags = 0;
  std::uint64_t minimumSize = 0;
  std::uint64_t maximumSize = ~0ull;
};

// The attribute definitions of the volume, by type.
class AttrDefinitions {
 public:
  virtual ~AttrDefinitions() = default;
  virtual const AttrDefinition* Find(std::uint32_t type) const = 0;
};

class NTFSDriver : public FileSystemDriverWindows {
 public:
  // "SYPR": after the code, a set flag and a value byte. A set flag of 0
  // reads the protect-system-files flag into the value.
  struct ioctl_protect_system : ioctl_argument {
    unsigned char set;
    unsigned char value;
  };

  // Mounts the volume; 0x4000D for a boot sector that is not NTFS's or
  // whose geometry this driver cannot serve. `bootSector` (may be null) is
  // the volume's first sector as the caller read it.
  NTFSDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
             unsigned int cacheId, const void* bootSector, const void* filter, unsigned long long filterBits);
  ~NTFSDriver() override;

  void GetDriveSize(long long& total, long long& free, long long& available) override;
  void GetVolumeLabel(unsigned short* buffer, unsigned int size) override;
  // Names compared without case through the volume's upcase table, each
  // taken as at most 255 units.
  int CompareIDs(const the_identifier* a, const the_identifier* b) override;
  // Every unit the upcase table holds becomes its upper-case form.
  void FoldCase(ustring& name) const override;
  // "SYPR"; the framework's own requests and the refusal of the rest go to
  // the base.
  void IOCTL(ioctl_argument& request) override;
  // The directory of an id: record id + 5 (0 is the root).
  DirectoryObject* OpenDir(unsigned int id) override;
  using FileSystemDriverWindows::OpenDir;
  const char* FSType() const override;
  // File-level backup of files and directories (ntfs_backup.h).
  bool BackupSupported() const override { return true; }
  bool RestoreSupported() const override { return true; }

  // True when the mount's filter hides the record.
  bool FilteredFile(unsigned long long record) const;
  NTFSFile* FindFile(const resizer::NTFSFileReference& reference) const;
  void OnOpenFile(const resizer::NTFSFileReference& reference, NTFSFile* file);
  void OnCloseFile(const resizer::NTFSFileReference& reference);
  bool ProtectSystemFiles() const { return m_protectSystemFiles; }

  // Runs before every change of a cached buffer; only the first call of a
  // mount that gets through does anything: the NTFS client's LSNs in the
  // log file's restart areas are cleared (and a volume whose log held
  // pending work is marked dirty). A failure refuses the change.
  void OnWrite();
  bool RestartAreasCleared() const { return m_restartAreasCleared; }
  // The definition of an attribute type, or null: $AttrDef as read at
  // mount, unless SetAttrDefinitions put other definitions in place.
  const AttrDefinition* FindAttrDef(std::uint32_t type) const {
    return m_attrDefinitions ? m_attrDefinitions->Find(type) : nullptr;
  }
  void SetAttrDefinitions(std::unique_ptr<AttrDefinitions> definitions) { m_attrDefinitions = std::move(definitions); }
  // Puts another preparation in place and answers the one it replaces.
  std::unique_ptr<WritePreparation> SetWritePreparation(std::unique_ptr<WritePreparation> preparation);

  // Geometry, kept from the boot sector.
  unsigned long long TotalSectors() const { return m_totalSectors; }
  unsigned int SectorsPerCluster() const { return m_sectorsPerCluster; }
  unsigned int ClusterSize() const { return m_clusterSize; }
  unsigned long long ClusterCount() const { return m_totalSectors / m_sectorsPerCluster; }
  unsigned int SectorsPerMftRecord() const { return m_sectorsPerMftRecord; }
  unsigned int MftRecordSize() const { return m_mftRecordSize; }
  unsigned int SectorsPerIndexRecord() const { return m_sectorsPerIndexRecord; }
  unsigned int IndexRecordSize() const { return m_indexRecordSize; }
  unsigned long long MftLcn() const { return m_mftLcn; }
  // Major version in the high byte, minor in the low one (3.1 is 0x0301).
  unsigned int Version() const { return m_version; }
  Mft& GetMft() const { return *m_mft; }
  // Mft::RecordByte, also while the MFT is being opened.
  unsigned long long RecordByte(std::uint64_t record) const;
  FileRecordsManager& GetFileRecordsManager() const { return *m_fileRecords; }
  const UpcaseTable& GetUpcaseTable() const { return *m_upcase; }
  ClusterAllocator& GetClusterAllocator() const { return *m_clusters; }
  // The index storages, opened on first use, so that a damaged index
  // refuses only what needs it and not the mount. The object-id and
  // reparse storages exist from NTFS 3.0 on (null before).
  ObjIdStorage* GetObjIdStorage();
  ReparsePointStorage* GetReparsePointStorage();
  SecureStorage& GetSecureStorage();
  // Files this mount restored with less than their stored form (plain
  // data for a compressed or sparse stream); each one also goes out as a
  // warning naming it.
  unsigned int RestoreWarnings() const { return m_restoreWarnings; }
  void NoteRestoredPlain(const std::u16string& name);

 private:
  void CheckBootSector(const resizer::NTFSBootSector& boot, unsigned long long partitionSectors);
  void ReadVolumeInformation();

  unsigned long long m_totalSectors = 0;
  unsigned char m_sectorsPerCluster = 0;
  unsigned int m_clusterSize = 0;
  unsigned int m_sectorsPerMftRecord = 0;
  unsigned int m_mftRecordSize = 0;
  unsigned int m_sectorsPerIndexRecord = 0;
  unsigned int m_indexRecordSize = 0;
  unsigned long long m_mftLcn = 0;
  std::unique_ptr<Mft> m_mft;
  std::unique_ptr<FileRecordsManager> m_fileRecords;
  std::unique_ptr<AttrDefinitions> m_attrDefinitions;
  std::unique_ptr<UpcaseTable> m_upcase;
  std::unique_ptr<ClusterAllocator> m_clusters;
  std::unique_ptr<ObjIdStorage> m_objIds;
  std::unique_ptr<ReparsePointStorage> m_reparse;
  std::unique_ptr<SecureStorage> m_secure;
  unsigned int m_version = 0;
  unsigned int m_restoreWarnings = 0;
  std::map<std::uint32_t, NTFSFile*> m_openFiles;  // not owned
  bool m_protectSystemFiles = true;
  bool m_restartAreasCleared = false;
  bool m_preparing = false;
  std::unique_ptr<WritePreparation> m_writePreparation;
  const unsigned char* m_filter = nullptr;
  unsigned long long m_filterBits = 0;
};

}  // namespace ntfs

// The NTFS probe of the mount layer: a new driver, or null (the next file
// system gets its turn) when the volume is not one this driver mounts.
FileSystemMountHandler* MountNTFSFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                          unsigned long long sectorCount, unsigned int cacheId,
                                                          const void* bootSector, const void* filter,
                                                          unsigned long filterBits);
