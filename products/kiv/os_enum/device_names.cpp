#include "products/kiv/os_enum/device_names.h"

#include <set>

#include "common/text.h"
#include "common/text_table.h"
#include "fdisk/ver2c/number_order.h"
#include "grub_parser/uefi/bootvars/load_options.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"

namespace kiv {

namespace device_names_cpp { namespace {

std::string DeviceNarrow(const wstring& text) {
  std::string out;
  for (unsigned short unit : text) out.push_back(static_cast<char>(unit & 0xFF));
  return out;
}

wstring DeviceWiden(const std::string& text) {
  wstring out;
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

void DeviceReportGuess(const std::string& name) {
  DoMessage<const unsigned short*>(wstring(TEXT_KIV_APPROXIMATE_DEVICE_NAME), DeviceWiden(name));
}

DiskTriplet DeviceTripletOf(const disk_info& disk) { return DiskTriplet{disk.GetHost(), disk.GetBus(), disk.GetTarget()}; }

// The "sd" rank of the disk among the disks of its point in time.
std::string DeviceScsiName(const disk_info& disk) {
  std::unique_ptr<computer_info> owner = disk.GetOwner();
  if (!owner) return std::string();
  std::unique_ptr<disk_iterator> it = owner->GetIterator();
  if (!it) return std::string();
  std::unique_ptr<pit_identifier> pit = disk.GetPitIdentifier();
  std::set<DiskTriplet> triplets;
  for (; it->IsValid(); it->Next()) {
    std::unique_ptr<disk_info> other = it->GetObject();
    if (!other) continue;
    if (pit && !IsPitContainsDisk(pit.get(), other.get())) continue;
    triplets.insert(DeviceTripletOf(*other));
  }
  const auto found = triplets.find(DeviceTripletOf(disk));
  if (found == triplets.end()) return std::string();
  const auto rank = std::distance(triplets.begin(), found);
  return std::string("sd") + static_cast<char>('a' + rank);
}

Common::Error DeviceWrap(unsigned long long location, unsigned int code, const Common::Error& cause) {
  Common::Error error(location, code);
  error.AddSuberror(cause);
  return error;
}

} }  // namespace device_names_cpp

bool DiskTriplet::operator<(const DiskTriplet& other) const {
  if (host != other.host) return host < other.host;
  if (bus != other.bus) return bus < other.bus;
  return target < other.target;
}

std::string GetApproximateDeviceLinuxName(const disk_info* disk) {
  if (!disk) return std::string();
  const int kind = static_cast<int>(disk->GetInterface());
  if (kind > kDiskInterfaceLast) return std::string();
  std::string name;
  if (kind == kDiskInterfaceIde)
    name = std::string("hd") + static_cast<char>('a' + 4 * disk->GetHost() + 2 * disk->GetBus() + disk->GetTarget());
  else
    name = device_names_cpp::DeviceScsiName(*disk);
  device_names_cpp::DeviceReportGuess(name);
  return name;
}

std::string GetApproximateDeviceLinuxName(const partition_info* partition) {
  if (!partition) return std::string();
  std::unique_ptr<disk_info> disk = partition->GetOwner();
  const std::string base = disk ? GetApproximateDeviceLinuxName(disk.get()) : std::string();
  if (base.empty()) return base;
  const unsigned int number = partition->GetNumber(static_cast<number_order>(0));
  if (number == 0) return std::string();
  const std::string name = base + std::to_string(number);
  device_names_cpp::DeviceReportGuess(name);
  return name;
}

std::string GetHumanReadableDeviceLinuxName(const partition_info* partition) {
  if (!partition) return std::string();
  const wstring human = partition->GetHumanReadableDeviceName();
  if (!human.empty()) return device_names_cpp::DeviceNarrow(human);
  return GetApproximateDeviceLinuxName(partition);
}

std::string GetDeviceLinuxName(const partition_info* partition) {
  if (!partition) return std::string();
  const wstring device = partition->GetDeviceName();
  const wstring prefix = Common::ToWString(u"/dev/");
  if (device.size() > prefix.size() && device.compare(0, prefix.size(), prefix) == 0)
    return device_names_cpp::DeviceNarrow(device.substr(prefix.size()));
  return GetHumanReadableDeviceLinuxName(partition);
}

Common::Error GetPartitionByLoadOptions(const computer_info& computer, const std::shared_ptr<Uefi::LoadOptions>& options,
                                        std::unique_ptr<partition_info>& partition) {
  if (!computer.IsLocal()) return Common::Error(COMMON_LOCATION, kKivLoadOptionNotLocal);
  if (!options) return Common::Error(COMMON_LOCATION, kKivLoadOptionNoPartition);
  GUID guid;
  Common::Error result = options->GetPartitionGUID(guid);
  if (result.IsSuccess()) {
    std::unique_ptr<partition_info> found = computer.GetPartitionByGuid(guid, nullptr);
    if (!found) return Common::Error(COMMON_LOCATION, kKivLoadOptionNoPartition);
    partition = std::move(found);
    return Common::Error();
  }
  if (result.GetCode() != Uefi::kUefiOtherDevicePathKind) return result;

  unsigned int signature = 0;
  result = options->GetNtSignature(signature);
  if (!result.IsSuccess()) return device_names_cpp::DeviceWrap(COMMON_LOCATION, kKivLoadOptionNoPartition, result);
  std::unique_ptr<disk_info> disk = computer.GetDiskByNtSerial(signature, nullptr);
  if (!disk) return Common::Error(COMMON_LOCATION, kKivLoadOptionNoPartition);
  unsigned int number = 0;
  result = options->GetPartitionNumber(number);
  if (!result.IsSuccess()) return device_names_cpp::DeviceWrap(COMMON_LOCATION, kKivLoadOptionNoPartition, result);
  std::unique_ptr<partition_info> found = disk->GetPartitionByNumber(static_cast<number_order>(2), number);
  if (!found) return Common::Error(COMMON_LOCATION, kKivLoadOptionNoPartition);
  partition = std::move(found);
  return Common::Error();
}

Common::Error CreateLoadOptionFromPartition(const partition_info& partition, std::shared_ptr<Uefi::LoadOptions>& options) {
  if (!options) {
    Common::Error made = Uefi::LoadOptions::CreateNew(options);
    if (!made.IsSuccess()) return device_names_cpp::DeviceWrap(COMMON_LOCATION, kKivLoadOptionNotFilled, made);
    if (!options) return Common::Error(COMMON_LOCATION, kKivLoadOptionNotFilled);
  }
  std::unique_ptr<disk_info> disk = partition.GetOwner();
  if (!disk) return Common::Error(COMMON_LOCATION, kKivLoadOptionNotFilled);
  Common::Error result;
  switch (static_cast<unsigned int>(disk->GetPSType())) {
    case kPsTypeMbr:
      result = options->SetNtSignature(disk->GetNtSerial());
      break;
    case kPsTypeGpt: {
      const GUID guid = partition.GetGuid();
      if (guid == GUID()) return Common::Error(COMMON_LOCATION, kKivLoadOptionNotFilled);
      result = options->SetPartitionGUID(guid);
      break;
    }
    default:
      return device_names_cpp::DeviceWrap(COMMON_LOCATION, kKivLoadOptionNotFilled,
                        Common::Error(COMMON_LOCATION, kKivLoadOptionSchemeUnsupported));
  }
  if (!result.IsSuccess()) return device_names_cpp::DeviceWrap(COMMON_LOCATION, kKivLoadOptionNotFilled, result);
  result = options->SetPartitionNumber(partition.GetIndex() + 1);
  if (!result.IsSuccess()) return device_names_cpp::DeviceWrap(COMMON_LOCATION, kKivLoadOptionNotFilled, result);
  unsigned long long begin = partition.GetBegin();
  result = options->SetPartitionStart(begin);
  if (!result.IsSuccess()) return device_names_cpp::DeviceWrap(COMMON_LOCATION, kKivLoadOptionNotFilled, result);
  unsigned long long size = partition.GetSize();
  return options->SetPartitionSize(size);
}

}  // namespace kiv
