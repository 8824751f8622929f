#include "products/kiv/cfg_os/mount_points.h"

#include <memory>

#include "common/registry/raw/file_reg.h"
#include "common/text.h"
#include "file/file.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/reg_utils.h"

namespace kiv {

PartitionVisitor::Action MountVisitor::Do(partition_info& partition) {
  bool found = false;
  const wstring name = m_devices.GetVolumeDirName(&partition, 1, &found);
  if (found && !name.empty())
    m_found.push_back(std::make_shared<MountedPartitionImpl>(std::shared_ptr<partition_info>(partition.Clone()), name));
  return Continue;
}

void MountedDevicesMountPointReader::Init(partition_info& systemPartition, const wstring& systemRoot) {
  m_initialized = true;
  // The hive reader is part of the library the reader runs in.
  Common::InstallHiveReader();
  std::unique_ptr<rio_dir> root = systemPartition.MountRootFolder();
  if (!root) return;
  {
    std::unique_ptr<rio_dir> config = OpenRegistryDir(root.get(), systemRoot);
    if (config) {
      RegKeyPtr key = OpenRegistryKey(config.get(), Common::Utf8ToWString("system").c_str(), true);
      if (key) m_devices.Read(key.get());
    }
  }
  ReleaseRootFolder(root);
}

mounted_partition_list MountedDevicesMountPointReader::RetrieveMountPoints(computer_info& computer) {
  MountVisitor visitor(m_devices);
  (void)Iterate(&computer, visitor);  // the partitions met before an error stay
  return visitor.Found();
}

namespace mount_points_cpp { namespace {

const bool g_readerInstalled = [] {
  SetMountPointReaderFactory([] { return std::make_unique<MountedDevicesMountPointReader>(); });
  return true;
}();

} }  // namespace mount_points_cpp

}  // namespace kiv
