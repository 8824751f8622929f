#pragma once

// One detected operating system: its name and type, the partition of its
// boot loader, the partition and folder of its system files, its Linux
// swap partitions, and the partitions it mounts (read lazily from the
// installation's own registry through a mount-point reader).
//
// The reader comes from a process-wide factory. The reader that opens the
// offline SYSTEM hive is installed by the offline-Windows code at load;
// until then the default reader knows no mount points, and tests install
// their own.

#include <functional>
#include <list>
#include <memory>

#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/kiv_da/kiv_da.h"

class rio_dir;

namespace kiv {

class MountedPartition {
 public:
  MountedPartition(std::shared_ptr<partition_info> partition, wstring mountPoint)
      : m_partition(std::move(partition)), m_mountPoint(std::move(mountPoint)) {}

  // The object held, not a copy.
  std::shared_ptr<partition_info> GetPartition() const { return m_partition; }
  wstring GetMountPoint() const { return m_mountPoint; }

 private:
  std::shared_ptr<partition_info> m_partition;
  wstring m_mountPoint;
};

using mounted_partition_list = std::list<std::shared_ptr<MountedPartition>>;

class MountPointReader {
 public:
  virtual ~MountPointReader() = default;
  bool IsInitialized() const { return m_initialized; }
  // Marks the reader initialised; a reader that cannot read the
  // installation's mount points stays empty.
  virtual void Init(partition_info& systemPartition, const wstring& systemRoot);
  // The partitions of `computer` with the mount points the installation
  // gives them.
  virtual mounted_partition_list RetrieveMountPoints(computer_info& computer);

 protected:
  bool m_initialized = false;
};

using MountPointReaderFactory = std::function<std::unique_ptr<MountPointReader>()>;

// Installs the factory every new record takes its reader from; an empty
// function puts back the default (a reader that knows no mount points).
// Answers the factory that was installed before.
MountPointReaderFactory SetMountPointReaderFactory(MountPointReaderFactory factory);
std::unique_ptr<MountPointReader> CreateMountPointReader();

constexpr unsigned int kKivOsNoSystemPartition = 0x390020;

using swap_partition_list = std::list<std::shared_ptr<partition_info>>;

class os_info {
 public:
  virtual ~os_info() {}
  virtual std::unique_ptr<os_info> Clone() const = 0;
  virtual const wstring& GetName() const = 0;
  // Owned by the record; null when not set.
  virtual const partition_info* GetBootPartition() const = 0;
  virtual const partition_info* GetSystemPartition() const = 0;
  virtual swap_partition_list GetLinuxSwapPartitions() const = 0;
  virtual const wstring& GetSystemRoot() const = 0;
  virtual const kiv_api::os_type& GetType() const = 0;
  // Throws 0x390020 when the system partition, its disk or its computer
  // is missing.
  virtual mounted_partition_list GetMountedPartitions() const = 0;
};

class os_info_impl : public os_info {
 public:
  explicit os_info_impl(kiv_api::os_type type);
  os_info_impl(const os_info_impl& other);
  // The source must hold both partitions.
  explicit os_info_impl(const os_info& other);
  os_info_impl& operator=(const os_info_impl&) = delete;
  ~os_info_impl() override;

  std::unique_ptr<os_info> Clone() const override;
  const wstring& GetName() const override { return m_name; }
  const partition_info* GetBootPartition() const override { return m_boot.get(); }
  const partition_info* GetSystemPartition() const override { return m_system.get(); }
  swap_partition_list GetLinuxSwapPartitions() const override { return m_swap; }
  const wstring& GetSystemRoot() const override { return m_systemRoot; }
  const kiv_api::os_type& GetType() const override { return m_type; }
  mounted_partition_list GetMountedPartitions() const override;

  void SetName(const wstring& name) { m_name = name; }
  void SetSystemRoot(const wstring& root) { m_systemRoot = root; }
  // The name is not recomputed.
  void SetOsType(kiv_api::os_type type) { m_type = type; }
  void SetBootPartition(const partition_info& partition);
  void SetSystemPartition(const partition_info& partition);
  // Takes over the pointer; storing the object already held keeps it.
  void SetBootPartition(std::unique_ptr<partition_info>& partition);
  void SetSystemPartition(std::unique_ptr<partition_info>& partition);
  void SetLinuxSwapPartitions(const swap_partition_list& list) { m_swap = list; }

  // Same type, equal partitions, system roots equal without regard to
  // case; names and swap lists are not compared.
  bool operator==(const os_info& other) const;

 private:
  wstring m_name;
  std::unique_ptr<partition_info> m_boot;
  std::unique_ptr<partition_info> m_system;
  wstring m_systemRoot;
  kiv_api::os_type m_type;
  swap_partition_list m_swap;
  // A cache filled through a const record; never copied.
  mutable std::unique_ptr<MountPointReader> m_reader;
};

// The record's system root directory on its system partition; 0x39000E
// when the record has no system partition or the directory cannot be
// opened.
Common::Error OpenSystemDirectory(const os_info& record, std::unique_ptr<rio_dir>& result);

}  // namespace kiv
