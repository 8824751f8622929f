#pragma once

// The host's snapshot of one virtual disk as a sector device of the engine,
// and the one-disk emulated computer the disk-administration interface opens
// over it.

#include <memory>
#include <string>

#include "common/export.h"
#include "da_api/emulated_reader.h"
#include "fdisk/ver2c/snapshot_volume.h"
#include "host/isnapshot.h"

// Passes every call to the host's snapshot (not owned, left alone when the
// adapter goes). The host's int results become error records of that code.
// It adds no locking: the engine's workers call IoOp from their own threads,
// so the host's snapshot must accept calls from any thread.
class KESTROM_EXPORT SnapshotAdapter : public virtual Fdisk::SnapshotVolume {
 public:
  explicit SnapshotAdapter(Vantorell::Backup::ISnapshot* snapshot);
  ~SnapshotAdapter() override;
  SnapshotAdapter(const SnapshotAdapter&) = delete;
  SnapshotAdapter& operator=(const SnapshotAdapter&) = delete;

  unsigned int GetSectorSize() const override;
  unsigned long long GetMaxAbsSector() const override;
  const Fdisk::Locus& GetMaxLocus() const override;
  [[nodiscard]] Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;

  Common::Error Control(unsigned int code) override;
  Common::Error SetBitmap(unsigned int kind, unsigned int blockSize, unsigned long long count,
                          const void* bitmap) override;
  Common::Error GetNextSector(Fdisk::SnapshotVolume*& volume, unsigned long long& sector) override;
  Common::Error GetWriteCounter(unsigned long long& counter) const override;
  bool IsFullyLocked() const override;
  bool HonorsBitmap() const override;
  unsigned int GetBlockSize() const override;
  unsigned long MaxSharedMemory() const override;
  Common::Error AllocateSharedMemory(void*& memory, unsigned long size) override;
  Common::Error GetOpenFiles(unsigned long long*& ids, unsigned int& count) override;
  Common::Error GetOpenFileNames(unsigned short*& names) override;

 private:
  Vantorell::Backup::ISnapshot* m_snapshot;
};

// The emulated computer of host snapshots, a BIOS machine: one disk per
// snapshot, in their order, disk N with string id "vntN" and BIOS number
// 0x7F + N, so that the disks of a machine keep their order and their
// numbers from a backup to a restore.
class KESTROM_EXPORT VantorellEmulatedComputer : public EmulatedComputerReader {
 public:
  static constexpr const char* kDiskStrId = "vnt1";
  // The most disks one computer takes (the BIOS numbers 0x80 to 0x9F).
  static constexpr unsigned int kMostDisks = 32;

  explicit VantorellEmulatedComputer(Vantorell::Backup::ISnapshot* snapshot);
  // `count` snapshots (1 to kMostDisks, none null), not owned.
  VantorellEmulatedComputer(Vantorell::Backup::ISnapshot* const* snapshots, unsigned int count);
  ~VantorellEmulatedComputer() override;
  VantorellEmulatedComputer(const VantorellEmulatedComputer&) = delete;
  VantorellEmulatedComputer& operator=(const VantorellEmulatedComputer&) = delete;

  // The members that take or give standard types are reached through the
  // reader's table of virtual functions only: none is an exported name.
  unsigned int GetDisksCount() override;
  KESTROM_HIDDEN Common::Error GetDisk(unsigned int index, std::unique_ptr<Fdisk::SimpleDisk>& disk) override;
  KESTROM_HIDDEN Common::Error GetDiskById(unsigned long long id, std::unique_ptr<Fdisk::SimpleDisk>& disk) override;
  KESTROM_HIDDEN Common::Error GetDiskByStrId(const std::string& id,
                                              std::unique_ptr<Fdisk::SimpleDisk>& disk) override;
  Common::Error GetDiskParameters(unsigned int index, EmulatedDiskParameters& parameters) override;
  Common::Error GetDiskParametersById(unsigned long long id, EmulatedDiskParameters& parameters) override;
  KESTROM_HIDDEN Common::Error GetDiskParametersByStrId(const std::string& id,
                                                        EmulatedDiskParameters& parameters) override;
  Common::Error IsUefi(bool& uefi) override;
  KESTROM_HIDDEN std::string Id() override;
  void RegisterHandler(RefreshHandler* handler) override;
  void UnregisterHandler(RefreshHandler* handler) override;

  // A new adapter over the snapshot, or null for a disk the computer does
  // not have.
  KESTROM_HIDDEN virtual std::unique_ptr<Fdisk::SimpleDisk> GetDisk(unsigned int index);
  KESTROM_HIDDEN virtual std::unique_ptr<Fdisk::SimpleDisk> GetDiskById(unsigned long long id);
  KESTROM_HIDDEN virtual std::unique_ptr<Fdisk::SimpleDisk> GetDiskByStrId(const std::string& id);

  RefreshHandler* Handler() const { return m_handler; }

 private:
  // The disk of `index` (from 1), or null.
  Vantorell::Backup::ISnapshot* Snapshot(unsigned int index) const {
    return index == 0 || index > m_disks ? nullptr : m_snapshots[index - 1];
  }
  // The number N of the string id "vntN", or 0.
  KESTROM_HIDDEN unsigned int IndexOfStrId(const std::string& id) const;

  Vantorell::Backup::ISnapshot* m_snapshots[kMostDisks] = {};
  unsigned int m_disks = 1;
  RefreshHandler* m_handler = nullptr;
};

extern "C" {

// A new emulated computer over the snapshot (one disk, no handler); the
// caller owns it.
KESTROM_EXPORT EmulatedComputerReader* Backup_CreateEmulatedComputer(Vantorell::Backup::ISnapshot* snapshot);

}  // extern "C"
