#pragma once

// Concrete mount managers and drive handlers for tests, in the shape the
// disk-administration objects give them: the derived constructor fills the
// drives, Destroy runs Shutdown and deletes the manager. Two handlers:
// - FatRangeDriveHandler mounts a sector range of a disk on its first
//   OpenDir with the probes of MountAnyFileSystem and enters the driver in
//   the partition-id map under its id, as a mount by id does; deleting the
//   handler unmounts it (the map entry goes with the last reference).
// - StandinDriveHandler mounts a partition id through the process-wide mount
//   function (the local directories of mount_standin.h) on first use.
// Header-only: it uses the libraries it tests.

#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "file/filesys/mount_manager.h"

namespace Testing {

class FatRangeDriveHandler : public MountManagerBase::DriveHandler {
 public:
  FatRangeDriveHandler(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                       unsigned int partitionId)
      : m_disk(disk), m_first(firstSector), m_count(sectorCount), m_partitionId(partitionId) {}
  ~FatRangeDriveHandler() override {
    if (m_driver != nullptr) m_driver->Release();
  }

  rio_dir* OpenDir(const Common::WString& path) override {
    if (!MountManagerBase::IsContainedVolumePath(path)) return nullptr;
    if (m_driver == nullptr && !MountVolume()) return nullptr;
    return m_driver->OpenDir(path.c_str());
  }
  file_type DriveType() const override { return FILE_TYPE_LOCAL_DRIVE; }
  unsigned int GetPartitionID() const override { return m_partitionId; }
  Common::Error Flush() override {
    if (m_driver == nullptr) return Common::Error();
    rio_dir* root = m_driver->GetRootDir();
    if (root == nullptr) return Common::Error(COMMON_LOCATION, 0x40006);
    ioctl_argument request{kIoctlDriverDismount};
    root->IOCTL(request);
    Common::Error error = root->GetError();
    delete root;
    return error;
  }

  bool Mounted() const noexcept { return m_driver != nullptr; }
  int Mounts() const noexcept { return m_mounts; }

 private:
  bool MountVolume() {
    ++m_mounts;
    FileSystemMountHandler* driver = nullptr;
    try {
      FileSystemMountHandler::NewHandler scope;
      driver = MountAnyFileSystem.Function()(m_disk, m_first, m_count, 0, nullptr, nullptr, 0);
    } catch (const Common::Error&) {
      driver = nullptr;
    }
    if (driver == nullptr) return false;
    if (!FileSystemMountHandler::Register(driver, m_partitionId)) {
      driver->AddRef();
      driver->Release();
      return false;
    }
    m_driver = driver;
    return true;
  }

  Fdisk::SimpleDisk* m_disk;
  unsigned long long m_first;
  unsigned long long m_count;
  unsigned int m_partitionId;
  FileSystemMountHandler* m_driver = nullptr;
  int m_mounts = 0;
};

class StandinDriveHandler : public MountManagerBase::DriveHandler {
 public:
  explicit StandinDriveHandler(unsigned int partitionId) : m_partitionId(partitionId) {}
  ~StandinDriveHandler() override { delete m_root; }

  rio_dir* OpenDir(const Common::WString& path) override {
    if (!MountManagerBase::IsContainedVolumePath(path)) return nullptr;
    if (m_root == nullptr) m_root = MountFileSystemFunction::Default().Mount(m_partitionId, 0u);
    if (m_root == nullptr) return nullptr;
    // Relative to the volume's root: the root is a local directory, where
    // a leading "/" would mean the machine's own root.
    static const unsigned short kDot[] = {'.', 0};
    const Common::WString relative = path.substr(1);
    return m_root->OpenDir(relative.empty() ? kDot : relative.c_str());
  }
  file_type DriveType() const override { return FILE_TYPE_LOCAL_DRIVE; }
  unsigned int GetPartitionID() const override { return m_partitionId; }

 private:
  unsigned int m_partitionId;
  rio_dir* m_root = nullptr;
};

// A letter manager over the handlers given; counts its destructions.
class TestLetterManager : public MountManager {
 public:
  TestLetterManager(std::vector<std::pair<char, DriveHandler*>> drives, int* destroyed) : m_destroyed(destroyed) {
    for (auto& [letter, handler] : drives) SetHandler(static_cast<unsigned short>(letter), handler);
  }
  ~TestLetterManager() override {
    if (m_destroyed != nullptr) ++*m_destroyed;
  }
  void Destroy() override {
    Shutdown();
    delete this;
  }

 private:
  int* m_destroyed;
};

// A named-drive manager over the handlers given; counts its destructions.
class TestUnixManager : public MountManagerUnix {
 public:
  TestUnixManager(std::vector<std::pair<std::string, DriveHandler*>> drives, int* destroyed)
      : m_destroyed(destroyed) {
    for (auto& [name, handler] : drives) AddDrive(name, handler);
  }
  ~TestUnixManager() override {
    if (m_destroyed != nullptr) ++*m_destroyed;
  }
  void Destroy() override {
    Shutdown();
    delete this;
  }

 private:
  int* m_destroyed;
};

}  // namespace Testing
