#pragma once

// Holders of the two schemes without a partition table: a raw disk (one
// partition over the whole disk below a meta holder) and a disk whose
// structure is not supported (one holder for the whole structure).

#include "fdisk/holder.h"
#include "fdisk/part_holder.h"

class RawPartitionHolder;
class RawMetaHolder;

class RawBaseHolder : public virtual holder {
 public:
  ~RawBaseHolder() override;

  holder* CreatePartition(unsigned long long start, unsigned long long offset, unsigned long long size,
                          create_part_params& params, bool mark) override;
  Common::Error DestroyPS(InitPSData* data) override;
  bool IsPrimary() const override { return true; }
  void SetDiskCreatableFlagsAccordingToPartitionTable() override;

  // The partition of the disk's raw meta holder; meta receives that holder
  // (null when the main holder is not raw).
  RawPartitionHolder* GetPartition(RawMetaHolder*& meta) const;

 protected:
  RawBaseHolder() = default;
};

class RawMetaHolder : public RawBaseHolder, public BaseMetaHolder {
 public:
  explicit RawMetaHolder(stddisk* disk);
  RawMetaHolder(stddisk* disk, const holder* source);
  ~RawMetaHolder() override;

  holder* CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const override;

  RawPartitionHolder* GetRawPartition() const { return m_partition; }
  void SetRawPartition(RawPartitionHolder* partition) { m_partition = partition; }

 private:
  RawPartitionHolder* m_partition = nullptr;
};

class RawPartitionHolder : public RawBaseHolder, public BasePartitionHolder {
 public:
  RawPartitionHolder(stddisk* disk, unsigned int id, holder* parent);
  RawPartitionHolder(stddisk* disk, const holder* source, holder* parent);
  ~RawPartitionHolder() override;

  holder* CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const override;
  bool Delete(unsigned int flags, create_part_params* saved) override;
  void SetSkip(bool skip) override;
};

class UnsupHolder : public BaseMetaHolder {
 public:
  explicit UnsupHolder(stddisk* disk);
  UnsupHolder(stddisk* disk, const holder* source);
  ~UnsupHolder() override;

  holder* CloneForDisk(stddisk* disk, DiskPS& ps, holder* parent) const override;
};
