#pragma once

// The sector-image reader of a restore in snapshot-restore mode. The commit
// lays the partitions out and sees this reader as the archive computer's;
// no partition data is copied during the commit. A restore of a partition
// is only recorded, and the snapshot-restore handler (restore.h)
// restores the data afterwards from what the reader collected:
//
//   - the restore context: which archive partition goes to which target
//     partition, with the parameters the commit chose and the Windows boot
//     roles (UpdateRestoreContext, before the commit; RestorePartition,
//     during it);
//   - where the archive itself lies: the disk signature, start and size of
//     the partition holding it and its file system's serial number
//     (UpdateArchiveLocation), and the archive's path (SetArchiveName);
//   - the archive key the wrapped reader accepted, and the network
//     credentials of the archive's location.
//
// Every other call goes to the wrapped reader unchanged
// (BackupImageReaderDelegate). The walks change the engine's current
// computer, disk, holder and operation through the operation layer's engine
// table (processor/diskadm/engine.h) and give the saved state back before
// they return. Used on the restore's thread only; no lock of its own.

#include <memory>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "processor/string.h"
#include "resizer/backup/image_reader.h"
#include "resizer/parameters.h"

// A sector-image reader that hands every call to another one, owned or not.
class BackupImageReaderDelegate : public resizer::BackupImageReader {
 public:
  // With `owns`, `reader` is deleted with the delegate. A null `reader`
  // serves only a double that answers every call it gets itself.
  BackupImageReaderDelegate(resizer::BackupImageReader* reader, bool owns) : m_reader(reader), m_owns(owns) {}
  ~BackupImageReaderDelegate() override;
  BackupImageReaderDelegate(const BackupImageReaderDelegate&) = delete;
  BackupImageReaderDelegate& operator=(const BackupImageReaderDelegate&) = delete;

  resizer::BackupImageReader* GetWrapped() const { return m_reader; }
  bool OwnsWrapped() const { return m_owns; }

  // Encryption.
  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override;
  bool IsEncrypted() const override;
  Common::Error GetKeyInformation(std::vector<unsigned char>& information) const override;
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;

  unsigned int GetImagesCount() const override;
  unsigned int GetImageType(unsigned int index) const override;
  Common::Error GetImageParameters(unsigned int index, PartitionParameters& params,
                                   ExtraPartitionParameters& extra) override;
  Common::Error GetPartitionImageParameters(unsigned int index, PartitionParameters& params,
                                            ExtraPartitionParameters& extra,
                                            resizer::PartitionPositions& positions) override;
  Common::Error GetDiskImageParameters(unsigned int index, HardDiskParameters& params) override;
  Common::Error GetVolumeGroupParameters(unsigned int index, GroupParameters& params) override;
  unsigned long long ArchiveSize() const override;
  bool IsHybridBackup() const override;
  Common::WString GetLastDescription() const override;
  unsigned int GetLastType() const override;
  unsigned int GetLastTime() const override;
  const unsigned char* GetLastUniqueID() const override;
  unsigned long long GetLastDataSize() const override;
  unsigned long long GetLastCompressedDataSize() const override;
  unsigned long long GetLastWholeDataSize() const override;
  bool GetLastSectorBySector() const override;
  unsigned int GetBackupType(unsigned int index) const override;
  Common::WString GetImageDescription(unsigned int index) const override;
  unsigned int GetImageTime(unsigned int index) override;
  const unsigned char* GetImageUniqueID(unsigned int index) const override;
  unsigned long long GetPitDataSize(unsigned int index) const override;
  unsigned long long GetPitCompressedDataSize(unsigned int index) const override;
  unsigned long long GetPitWholeDataSize(unsigned int index) const override;
  Common::Error GetMetaInformation(unsigned int index, std::string& text) override;
  resizer::ImageStream* OpenStream(const resizer::PositionAndSize& where, unsigned long long sectors) override;
  void LoadBitmap(const resizer::PositionAndSize& where, resizer::Bitmap& bitmap) override;
  void SetDedupCallback(Deduplication::DiskRestoreDedupCallback* callback) override;
  bool EnsurePitExists(unsigned int index) override;
  Common::Error GetPitVolumeInfos(unsigned int index, std::vector<resizer::VolumeInformation>& volumes) override;
  void CloseVolumes() override;
  Common::Error CacheFSMetadata(const unsigned int* indices, unsigned int count) override;
  Common::Error TraverseDirectoryTree(unsigned int index, BackupFileFilter* filter, unsigned int flags) override;
  Common::Error GetPartitionBootEntries(unsigned int index,
                                        std::vector<resizer::BootEntryInformation>& entries) override;
  Common::Error SetPassword(const Common::WString& password) override;
  Mutex& GetMutex() override;
  Common::Error GetVirtualPartition(unsigned int index, VirtualPartitionImage*& out) override;
  Common::Error GetRawChunkReader(unsigned int index, RawChunkReader*& out) override;
  Common::Error RestorePartition(unsigned int index, PartitionParameters& target,
                                 const FormatParameters& format) override;
  Common::Error RestorePartitionChanges(unsigned int index, const PartitionParameters& target,
                                        const FormatParameters& format) override;
  Common::Error RestorePartitionChanges(unsigned int index, unsigned int base, const PartitionParameters& target,
                                        const FormatParameters& format) override;
  Common::Error FixPartitionAfterRestoreChanges(unsigned int index, const PartitionParameters& target,
                                                const FormatParameters& format) override;
  Common::Error RestoreHardDisk(unsigned int index, Fdisk::SimpleDisk* target, bool volatile* cancel,
                                ResizerCallback* callback, unsigned long long* counter) override;
  Fdisk::SimpleDisk* GetVirtualDisk(unsigned int index, Common::Error& error) override;
  Common::Error CheckPartition(unsigned int index, PartitionParameters& pp) override;
  Common::Error CheckArchive(bool volatile* cancel, ResizerCallback* callback) override;
  Common::Error CheckArchive(const unsigned int* points, unsigned int count, bool volatile* cancel,
                             ResizerCallback* callback) override;
  Common::Error ClonePoints(BackupImageBuilder* builder, const unsigned int* points, unsigned int count,
                            bool volatile* cancel, ResizerCallback* callback, ChunkTransformer* transformer,
                            bool newIds) override;
  void SetDiskCapacity(long long capacity) override;

 private:
  resizer::BackupImageReader* m_reader;
  bool m_owns;
};

// The code of a partition restore the context has no record for: the
// commit would take the partition for restored while no handler fills it
// (module 11).
constexpr unsigned int kSnapRestoreNoRecordCode = 0xB03F1;

// `text` without a leading "file:", when more follows it.
Common::WString RemoveUriPrefix(const Common::WString& text);

class SnapRestoreBackupImageReader : public BackupImageReaderDelegate {
 public:
  // One archive partition being restored.
  struct RestoreData {
    unsigned long long sourceId = 0;              // engine id of the archive partition
    unsigned long long targetDiskBiosNumber = 0;  // disk_bios_num of the target disk
    unsigned long long targetDisk = 0;            // engine handle of the target disk
    unsigned long long targetId = 0;              // engine id of the target partition
    unsigned long long archiveIndex = 0;          // image index of the archive partition
    // As the commit passed them (default until then).
    PartitionParameters partition;
    FormatParameters format;
    // Roles in a Windows NT installation of the archive.
    bool systemPartition = false;
    bool bootPartition = false;
    Common::WString systemRoot;  // with the system-partition mark
    // The detection's OS type number (kiv_api::os_type); 0 (none) for a
    // record with neither mark.
    unsigned int osType = 0;
  };
  using RestoreContext = std::vector<RestoreData>;

  // Where the archive lies.
  struct ArchiveLocation {
    unsigned long long begin = 0;  // first sector of the partition
    unsigned long long size = 0;   // its size in sectors
    unsigned int diskSignature = 0;
    // 8 bytes for NTFS, 4 for FAT16 and FAT32.
    std::vector<unsigned char> serial;
    Common::WString archiveName;
  };

  // Wraps and owns `reader` (not null); user name and password are the
  // network credentials of the archive's location.
  SnapRestoreBackupImageReader(std::unique_ptr<resizer::BackupImageReader> reader, const Processor::String& user,
                               const Processor::String& password);
  // A second reader over `other`'s wrapped reader, which it does not own,
  // with copies of its context, location, key and credentials.
  explicit SnapRestoreBackupImageReader(const SnapRestoreBackupImageReader* other);
  ~SnapRestoreBackupImageReader() override;

  const RestoreContext& GetRestoreContext() const { return m_context; }
  const ArchiveLocation& GetArchiveLocation() const { return m_location; }
  const std::vector<unsigned char>& GetRecoveredKey() const { return m_key; }
  const Processor::String& GetUserName() const { return m_user; }
  const Processor::String& GetPassword() const { return m_password; }

  RestoreContext::const_iterator FindRestoreDataByArchIndex(unsigned long long index) const;
  RestoreContext::const_iterator FindRestoreDataByDaApiIndex(unsigned long long id) const;

  // Records the commit's parameters for the archive partition `index`; no
  // data is read or written. kSnapRestoreNoRecordCode, naming the index,
  // when the context has no record of it.
  Common::Error RestorePartition(unsigned int index, PartitionParameters& target,
                                 const FormatParameters& format) override;
  // Keeps the key when the wrapped reader accepts it.
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;

  // Adds a record for each archive partition the queued copies and clones
  // restore (one per partition), with its image index and its boot roles.
  void UpdateRestoreContext();
  // Makes the local computer's partition with engine id `id` current.
  bool SelectPartitionByIndex(unsigned int id);
  // Makes the partition holding `path` (a "file:" prefix dropped) current.
  bool SelectPartitionByFilename(const Common::WString& path);
  // Reads the location of the current partition: false without a BIOS
  // disk, on an engine error, or for a file system other than NTFS, FAT16
  // and FAT32. What was read before a failure stays.
  bool UpdateArchiveLocation();
  // The same for the local partition `id`, or the one holding `path`; the
  // engine's selections are given back.
  bool UpdateArchiveLocation(unsigned int id);
  bool UpdateArchiveLocation(const Common::WString& path);
  void SetArchiveName(const Common::WString& name) { m_location.archiveName = name; }

 private:
  RestoreData* FindByArchIndex(unsigned long long index);
  void MarkWindowsRoles();

  RestoreContext m_context;
  ArchiveLocation m_location;
  std::vector<unsigned char> m_key;
  Processor::String m_user;
  Processor::String m_password;
};
