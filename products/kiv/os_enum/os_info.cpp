#include "products/kiv/os_enum/os_info.h"

#include <mutex>

#include "common/text_table.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/common.h"

namespace kiv {

namespace os_info_cpp { namespace {

std::mutex g_factoryLock;

MountPointReaderFactory& Factory() {
  static MountPointReaderFactory factory;
  return factory;
}

[[noreturn]] void ThrowNoSystemPartition() {
  throw Common::Error(COMMON_LOCATION, kKivOsNoSystemPartition, TEXT_KIV_OS_NO_SYSTEM_PARTITION);
}

std::unique_ptr<partition_info> CloneOf(const partition_info* partition) {
  return partition ? partition->Clone() : nullptr;
}

} }  // namespace os_info_cpp

void MountPointReader::Init(partition_info&, const wstring&) { m_initialized = true; }

mounted_partition_list MountPointReader::RetrieveMountPoints(computer_info&) { return {}; }

MountPointReaderFactory SetMountPointReaderFactory(MountPointReaderFactory factory) {
  std::lock_guard<std::mutex> hold(os_info_cpp::g_factoryLock);
  MountPointReaderFactory before = std::move(os_info_cpp::Factory());
  os_info_cpp::Factory() = std::move(factory);
  return before;
}

std::unique_ptr<MountPointReader> CreateMountPointReader() {
  MountPointReaderFactory factory;
  {
    std::lock_guard<std::mutex> hold(os_info_cpp::g_factoryLock);
    factory = os_info_cpp::Factory();
  }
  std::unique_ptr<MountPointReader> reader = factory ? factory() : nullptr;
  return reader ? std::move(reader) : std::make_unique<MountPointReader>();
}

os_info_impl::os_info_impl(kiv_api::os_type type)
    : m_name(kiv_api::GetDisplayOsName(type)), m_type(type), m_reader(CreateMountPointReader()) {}

os_info_impl::os_info_impl(const os_info_impl& other)
    : os_info(),
      m_name(other.m_name),
      m_boot(os_info_cpp::CloneOf(other.m_boot.get())),
      m_system(os_info_cpp::CloneOf(other.m_system.get())),
      m_systemRoot(other.m_systemRoot),
      m_type(other.m_type),
      m_swap(other.m_swap),
      m_reader(CreateMountPointReader()) {}

os_info_impl::os_info_impl(const os_info& other)
    : m_name(other.GetName()),
      m_boot(os_info_cpp::CloneOf(other.GetBootPartition())),
      m_system(os_info_cpp::CloneOf(other.GetSystemPartition())),
      m_systemRoot(other.GetSystemRoot()),
      m_type(other.GetType()),
      m_swap(other.GetLinuxSwapPartitions()),
      m_reader(CreateMountPointReader()) {}

os_info_impl::~os_info_impl() = default;

std::unique_ptr<os_info> os_info_impl::Clone() const { return std::make_unique<os_info_impl>(*this); }

void os_info_impl::SetBootPartition(const partition_info& partition) { m_boot = partition.Clone(); }
void os_info_impl::SetSystemPartition(const partition_info& partition) { m_system = partition.Clone(); }

void os_info_impl::SetBootPartition(std::unique_ptr<partition_info>& partition) {
  if (partition.get() == m_boot.get()) {
    (void)partition.release();
    return;
  }
  m_boot = std::move(partition);
}

void os_info_impl::SetSystemPartition(std::unique_ptr<partition_info>& partition) {
  if (partition.get() == m_system.get()) {
    (void)partition.release();
    return;
  }
  m_system = std::move(partition);
}

bool os_info_impl::operator==(const os_info& other) const {
  return other.GetType() == m_type && IsPartitionsEqu(other.GetBootPartition(), m_boot.get()) &&
         IsPartitionsEqu(other.GetSystemPartition(), m_system.get()) &&
         CompareIgnoreCase(other.GetSystemRoot(), m_systemRoot);
}

mounted_partition_list os_info_impl::GetMountedPartitions() const {
  if (!m_system) os_info_cpp::ThrowNoSystemPartition();
  if (!m_reader) m_reader = CreateMountPointReader();
  if (!m_reader->IsInitialized()) m_reader->Init(*m_system, m_systemRoot);
  std::unique_ptr<disk_info> disk = m_system->GetOwner();
  if (!disk) os_info_cpp::ThrowNoSystemPartition();
  std::unique_ptr<computer_info> computer = disk->GetOwner();
  if (!computer) os_info_cpp::ThrowNoSystemPartition();
  return m_reader->RetrieveMountPoints(*computer);
}

Common::Error OpenSystemDirectory(const os_info& record, std::unique_ptr<rio_dir>& result) {
  const partition_info* system = record.GetSystemPartition();
  if (!system) return Common::Error(COMMON_LOCATION, kKivSystemDirectoryNotOpened);
  return OpenSystemDirectory(*system, record.GetSystemRoot(), result);
}

}  // namespace kiv
