#pragma once

// Where an installed GRUB lies: its boot device, the disk it belongs to,
// the BIOS boot partition of a GPT disk, and the disks and partitions the
// boot code can reach. Disks handed out are routed per partition, so that a
// read of a partition's sectors goes through that partition's own I/O.

#include <memory>
#include <vector>

#include "common/error.h"
#include "products/kiv/kiv_da/kiv_da.h"
#include "products/kiv/kiv_da/wrappers.h"

namespace kiv {

// {0} is the text, {1} the number in decimal.
Common::Error MakeFormattedError(unsigned long long location, unsigned int code, const Common::WString& templateText,
                                 const Common::WString& text, unsigned long long number);

// Whether sectors 1 to `count` may be written: only on an MBR disk of
// 512-byte sectors, and only when the whole run ends before the first
// partition, by the on-disk table and by the model. On GPT track 0 holds
// the header and entries, and a partition may start inside it. Throws a
// failed read of sector 0.
bool IsTrack0RunFree(disk_info& disk, unsigned long long count);

class DiskHelper {
 public:
  // A run of sectors (or, for stage images, of memory bytes).
  struct Chunk {
    unsigned long long begin = 0;
    unsigned long long size = 0;
    friend bool operator==(const Chunk& a, const Chunk& b) { return a.begin == b.begin && a.size == b.size; }
  };

  explicit DiskHelper(disk_info* disk) : m_disk(disk) {}

  // Sectors 1 to sectors-per-track - 1; empty when the geometry has no
  // track (0 sectors per track).
  Chunk GetTrack0() const;
  unsigned int GetSectorSize() const;
  Chunk GetWholeDisk() const;
  // The runs' sectors end to end. Throws the first failed transfer.
  void ReadFragmentedData(const std::vector<Chunk>& runs, std::vector<unsigned char>& data) const;
  // Shorter data is padded with zeros, longer data cut. Throws the first
  // failed transfer; runs before it stay written.
  void WriteFragmentedData(const std::vector<Chunk>& runs, const std::vector<unsigned char>& data) const;

 private:
  unsigned long long TotalBytes(const std::vector<Chunk>& runs) const;

  disk_info* m_disk;
};

// Predicates over neighbours a, b of a list sorted by begin. Sums that
// would pass the 64-bit range count as reaching its end.
template <class T>
struct ChunksHelper {
  static unsigned long long End(const T& a) {
    return a.size > ~0ull - a.begin ? ~0ull : a.begin + a.size;
  }
  static bool AreChunksOverlapped(const T& a, const T& b) { return b.begin < End(a); }
  static bool AreChunksSparsed(const T& a, const T& b) { return End(a) < b.begin; }
};

// Hands every object back unchanged.
class SimpleWrapperObjectCreator : public WrapperObjectCreator {
 public:
  std::unique_ptr<volume_location> CreateVolumeLocation(std::unique_ptr<volume_location> object) override;
  std::unique_ptr<partition_info> CreatePartitionInfo(std::unique_ptr<partition_info> object) override;
  std::unique_ptr<partition_iterator> CreatePartitionIterator(std::unique_ptr<partition_iterator> object) override;
  std::unique_ptr<disk_info> CreateDiskInfo(std::unique_ptr<disk_info> object) override;
  std::unique_ptr<disk_iterator> CreateDiskIterator(std::unique_ptr<disk_iterator> object) override;
  std::unique_ptr<computer_info> CreateComputerInfo(std::unique_ptr<computer_info> object) override;
  std::unique_ptr<computer_iterator> CreateComputerIterator(std::unique_ptr<computer_iterator> object) override;
  std::unique_ptr<computers_workspace> CreateComputersWorkspace(std::unique_ptr<computers_workspace> object) override;
};

namespace grub_detail {
// Holds the creator so that it is built before the wrapper that records it.
struct CreatorHolder {
  SimpleWrapperObjectCreator simpleCreator;
};
}  // namespace grub_detail

// Reads and writes go one call per partition, with partition-relative
// sectors; sectors outside every partition go one at a time to the disk.
class PartitionedIODiskInfo : private grub_detail::CreatorHolder, public DiskInfoWrapper {
 public:
  explicit PartitionedIODiskInfo(std::unique_ptr<disk_info> inner);

  std::unique_ptr<disk_info> Clone() const override;
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override;
  Common::Error SafeIoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count);
};

// Null for null.
std::unique_ptr<disk_info> CreatePartitionedIODiskInfo(std::unique_ptr<disk_info> disk);

class GrubLayout {
 public:
  virtual ~GrubLayout() = default;
  virtual Fdisk::SimpleDisk* GetBootDevice() const = 0;
  virtual disk_info* GetRootDisk() const = 0;
  virtual std::shared_ptr<partition_info> GetBiosBootPartition() const = 0;
  // 0xFF means the disk GRUB was booted from.
  virtual std::unique_ptr<disk_info> FindDiskByBiosNumber(unsigned int bios) const = 0;
  virtual std::unique_ptr<partition_info> FindPartitionBySector(disk_info& disk, unsigned long long sector) const = 0;
  // GRUB's index is 0-based: index 0 is the partition numbered 1.
  virtual std::unique_ptr<partition_info> FindPartitionByIndex(disk_info& disk, unsigned int index) const = 0;
  virtual std::unique_ptr<disk_info> FindPartitionOwner(partition_info& partition) const = 0;

  static std::shared_ptr<GrubLayout> Create(disk_info& disk, std::unique_ptr<Fdisk::SimpleDisk> bootDevice);
  static std::shared_ptr<GrubLayout> Create(disk_info& disk, std::unique_ptr<Fdisk::SimpleDisk> bootDevice,
                                            partition_info& biosBootPartition);
};

}  // namespace kiv
