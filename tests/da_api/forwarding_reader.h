#pragma once

// An image reader that hands every call to a real reader it owns, except
// for the failures a test injects per image-list index, and that counts
// the calls an archive computer makes for devices.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "resizer/backup/image_reader.h"
#include "testing/fdisk_disks.h"

namespace DaApiTest {

class ForwardingReader : public resizer::BackupImageReader {
 public:
  explicit ForwardingReader(resizer::BackupImageReader* inner) : m_inner(inner) {}

  std::set<unsigned int> failDisk;
  std::set<unsigned int> failPartition;
  std::set<unsigned int> failGroup;
  // A stored sector size answered in place of the archive's, per index.
  std::map<unsigned int, unsigned int> diskSectorSize;
  unsigned int partitionCalls = 0;
  unsigned int virtualDiskCalls = 0;
  unsigned int checkCalls = 0;

  static Common::Error Injected() { return Testing::FdiskInjectedError(); }

  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& p) override {
    return m_inner->SetEncryptionParameters(p);
  }
  bool IsEncrypted() const override { return m_inner->IsEncrypted(); }
  Common::Error GetKeyInformation(std::vector<unsigned char>& info) const override {
    return m_inner->GetKeyInformation(info);
  }
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override {
    return m_inner->SetRecoveredKey(key);
  }

  unsigned int GetImagesCount() const override { return m_inner->GetImagesCount(); }
  unsigned int GetImageType(unsigned int i) const override { return m_inner->GetImageType(i); }
  Common::Error GetImageParameters(unsigned int i, PartitionParameters& p, ExtraPartitionParameters& e) override {
    if (failPartition.count(i)) return Injected();
    return m_inner->GetImageParameters(i, p, e);
  }
  Common::Error GetPartitionImageParameters(unsigned int i, PartitionParameters& p, ExtraPartitionParameters& e,
                                            resizer::PartitionPositions& positions) override {
    ++partitionCalls;
    if (failPartition.count(i)) return Injected();
    return m_inner->GetPartitionImageParameters(i, p, e, positions);
  }
  Common::Error GetDiskImageParameters(unsigned int i, HardDiskParameters& p) override {
    if (failDisk.count(i)) {
      // What a failed lookup leaves behind must never be taken for the disk.
      p.SectorSize = 4096;
      p.LastSector = 12345;
      return Injected();
    }
    const Common::Error e = m_inner->GetDiskImageParameters(i, p);
    if (auto it = diskSectorSize.find(i); it != diskSectorSize.end()) p.SectorSize = it->second;
    return e;
  }
  Common::Error GetVolumeGroupParameters(unsigned int i, GroupParameters& p) override {
    if (failGroup.count(i)) return Injected();
    return m_inner->GetVolumeGroupParameters(i, p);
  }
  unsigned long long ArchiveSize() const override { return m_inner->ArchiveSize(); }
  bool IsHybridBackup() const override { return m_inner->IsHybridBackup(); }
  Common::WString GetLastDescription() const override { return m_inner->GetLastDescription(); }
  unsigned int GetLastType() const override { return m_inner->GetLastType(); }
  unsigned int GetLastTime() const override { return m_inner->GetLastTime(); }
  const unsigned char* GetLastUniqueID() const override { return m_inner->GetLastUniqueID(); }
  unsigned long long GetLastDataSize() const override { return m_inner->GetLastDataSize(); }
  unsigned long long GetLastCompressedDataSize() const override { return m_inner->GetLastCompressedDataSize(); }
  unsigned long long GetLastWholeDataSize() const override { return m_inner->GetLastWholeDataSize(); }
  bool GetLastSectorBySector() const override { return m_inner->GetLastSectorBySector(); }
  unsigned int GetBackupType(unsigned int i) const override { return m_inner->GetBackupType(i); }
  Common::WString GetImageDescription(unsigned int i) const override { return m_inner->GetImageDescription(i); }
  unsigned int GetImageTime(unsigned int i) override { return m_inner->GetImageTime(i); }
  const unsigned char* GetImageUniqueID(unsigned int i) const override { return m_inner->GetImageUniqueID(i); }
  unsigned long long GetPitDataSize(unsigned int i) const override { return m_inner->GetPitDataSize(i); }
  unsigned long long GetPitCompressedDataSize(unsigned int i) const override {
    return m_inner->GetPitCompressedDataSize(i);
  }
  unsigned long long GetPitWholeDataSize(unsigned int i) const override { return m_inner->GetPitWholeDataSize(i); }
  Common::Error GetMetaInformation(unsigned int i, std::string& text) override {
    return m_inner->GetMetaInformation(i, text);
  }
  resizer::ImageStream* OpenStream(const resizer::PositionAndSize& where, unsigned long long sectors) override {
    return m_inner->OpenStream(where, sectors);
  }
  void LoadBitmap(const resizer::PositionAndSize& where, resizer::Bitmap& bitmap) override {
    m_inner->LoadBitmap(where, bitmap);
  }
  void SetDedupCallback(Deduplication::DiskRestoreDedupCallback* callback) override {
    m_inner->SetDedupCallback(callback);
  }
  bool EnsurePitExists(unsigned int i) override { return m_inner->EnsurePitExists(i); }
  Common::Error GetPitVolumeInfos(unsigned int i, std::vector<resizer::VolumeInformation>& volumes) override {
    return m_inner->GetPitVolumeInfos(i, volumes);
  }
  void CloseVolumes() override { m_inner->CloseVolumes(); }
  Common::Error CacheFSMetadata(const unsigned int* indices, unsigned int count) override {
    return m_inner->CacheFSMetadata(indices, count);
  }
  Common::Error TraverseDirectoryTree(unsigned int i, BackupFileFilter* filter, unsigned int flags) override {
    return m_inner->TraverseDirectoryTree(i, filter, flags);
  }
  Common::Error GetPartitionBootEntries(unsigned int i, std::vector<resizer::BootEntryInformation>& entries) override {
    return m_inner->GetPartitionBootEntries(i, entries);
  }
  Common::Error SetPassword(const Common::WString& password) override { return m_inner->SetPassword(password); }
  Mutex& GetMutex() override { return m_inner->GetMutex(); }

  Common::Error GetVirtualPartition(unsigned int i, VirtualPartitionImage*& out) override {
    return m_inner->GetVirtualPartition(i, out);
  }
  Common::Error GetRawChunkReader(unsigned int i, RawChunkReader*& out) override {
    return m_inner->GetRawChunkReader(i, out);
  }
  Common::Error RestorePartition(unsigned int i, PartitionParameters& target, const FormatParameters& format) override {
    return m_inner->RestorePartition(i, target, format);
  }
  Common::Error RestorePartitionChanges(unsigned int i, const PartitionParameters& target,
                                        const FormatParameters& format) override {
    return m_inner->RestorePartitionChanges(i, target, format);
  }
  Common::Error RestorePartitionChanges(unsigned int i, unsigned int base, const PartitionParameters& target,
                                        const FormatParameters& format) override {
    return m_inner->RestorePartitionChanges(i, base, target, format);
  }
  Common::Error FixPartitionAfterRestoreChanges(unsigned int i, const PartitionParameters& target,
                                                const FormatParameters& format) override {
    return m_inner->FixPartitionAfterRestoreChanges(i, target, format);
  }
  Common::Error RestoreHardDisk(unsigned int i, Fdisk::SimpleDisk* target, bool volatile* cancel,
                                ResizerCallback* callback, unsigned long long* counter) override {
    return m_inner->RestoreHardDisk(i, target, cancel, callback, counter);
  }
  Fdisk::SimpleDisk* GetVirtualDisk(unsigned int i, Common::Error& error) override {
    ++virtualDiskCalls;
    return m_inner->GetVirtualDisk(i, error);
  }
  Common::Error CheckPartition(unsigned int i, PartitionParameters& pp) override {
    ++checkCalls;
    return m_inner->CheckPartition(i, pp);
  }
  Common::Error CheckArchive(bool volatile* cancel, ResizerCallback* callback) override {
    return m_inner->CheckArchive(cancel, callback);
  }
  Common::Error CheckArchive(const unsigned int* points, unsigned int count, bool volatile* cancel,
                             ResizerCallback* callback) override {
    return m_inner->CheckArchive(points, count, cancel, callback);
  }
  Common::Error ClonePoints(BackupImageBuilder* builder, const unsigned int* points, unsigned int count,
                            bool volatile* cancel, ResizerCallback* callback, ChunkTransformer* transformer,
                            bool newIds) override {
    return m_inner->ClonePoints(builder, points, count, cancel, callback, transformer, newIds);
  }
  void SetDiskCapacity(long long capacity) override { m_inner->SetDiskCapacity(capacity); }

 private:
  std::unique_ptr<resizer::BackupImageReader> m_inner;
};

}  // namespace DaApiTest
