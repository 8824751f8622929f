#include "products/kiv/os_enum/partition_helper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/guid.h"
#include "common/fs_formats/ext_format.h"
#include "common/text_table.h"
#include "file/file.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/device_names.h"

namespace kiv {

namespace partition_helper_cpp { namespace {

// No fs_type has this value (the types end at 15, Linux swap).
constexpr int kTypeNotRead = 17;
constexpr int kLinuxSwap = 15;

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

bool IsExt(int type) {
  return type == static_cast<int>(FsType::kExt2) || type == static_cast<int>(FsType::kExt3) ||
         type == static_cast<int>(FsType::kExt4);
}

bool AllZero(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// The superblock of an ext volume, read through the partition's sectors;
// false when it cannot be read or is not one.
bool ReadExtSuperblock(const partition_info& partition, extfs::ext2_superblock& sb) {
  std::unique_ptr<Fdisk::SimpleDisk> device = partition.GetSimpleDisk();
  if (!device) return false;
  const unsigned int size = device->GetSectorSize();
  if (size == 0 || size > 65536) return false;
  const unsigned long long first = extfs::kSuperblockOffset / size;
  const unsigned long long last = (extfs::kSuperblockOffset + extfs::kSuperblockSize - 1) / size;
  const unsigned long long count = last - first + 1;
  std::vector<unsigned char> buffer(static_cast<std::size_t>(count * size));
  if (device->IoOp(Fdisk::DiskOpRead, first, buffer.data(), count).Failed()) return false;
  std::memcpy(&sb, buffer.data() + (extfs::kSuperblockOffset - first * size), sizeof sb);
  return sb.s_magic.get() == extfs::kMagic;
}

class PartitionHelperImpl : public PartitionHelper {
 public:
  explicit PartitionHelperImpl(std::unique_ptr<partition_info> partition) : m_partition(std::move(partition)) {}
  ~PartitionHelperImpl() override { ReleaseRootFolder(m_root); }

  std::shared_ptr<computer_info> GetComputer() const override {
    std::unique_ptr<disk_info> disk = m_partition->GetOwner();
    if (!disk) return nullptr;
    return std::shared_ptr<computer_info>(disk->GetOwner());
  }

  rio_dir* GetRootDirectory() override {
    if (m_root) return m_root.get();
    std::unique_ptr<rio_dir> mounted = m_partition->MountRootFolder();
    if (mounted) {
      m_root = std::move(mounted);
      std::unique_ptr<i_dir::iterator> self(m_root->GetSelfIterator());
      if (self) return m_root.get();
    }
    throw MakeFormattedError(COMMON_LOCATION, kKivPartitionMountFailed, wstring(TEXT_KIV_MOUNT_FAILED),
                             m_partition->GetStrid());
  }

  wstring GetFSLabel() override {
    if (m_label.empty()) m_label = m_partition->GetLabel();
    if (m_label.empty() && IsExt(GetFSType())) {
      extfs::ext2_superblock sb;
      if (ReadExtSuperblock(*m_partition, sb)) {
        const auto* name = reinterpret_cast<const char*>(sb.s_volume_name);
        const std::string text(name, strnlen(name, sizeof sb.s_volume_name));
        m_label = Common::Utf8ToWString(text);
      }
    }
    return m_label;
  }

  std::string GetFSUuid() override {
    if (!m_uuid.empty()) return m_uuid;
    std::string serial = m_partition->GetSerialNumber();
    // An ext volume the engine keeps sector for sector (a newer ext4, as
    // with metadata checksums) has neither serial nor label in the model;
    // its superblock still names it as blkid does.
    if ((serial.empty() || AllZero(serial)) && IsExt(GetFSType())) {
      extfs::ext2_superblock sb;
      if (ReadExtSuperblock(*m_partition, sb)) serial.assign(reinterpret_cast<const char*>(sb.s_uuid), sizeof sb.s_uuid);
    }
    m_uuid = FormatFsUuid(serial);
    return m_uuid;
  }

  int GetFSType() override {
    if (m_type == kTypeNotRead) m_type = static_cast<int>(m_partition->GetFsType());
    return m_type;
  }

  std::string GetPartUuid() override {
    if (const GUID guid = m_partition->GetGuid(); guid != GUID()) {
      char text[37];
      return Common::GuidBytesToText(text, guid.Bytes(), Common::GuidByteOrder::kGroupsLittleEndian,
                                     Common::GuidTextCase::kLower);
    }
    return MbrPartUuid(*m_partition);
  }

  std::string GetLinuxDeviceName() override {
    if (m_device.empty()) m_device = kiv::GetDeviceLinuxName(m_partition.get());
    return m_device;
  }

  std::string GetHumanReadableLinuxDeviceName() override {
    if (m_humanDevice.empty()) m_humanDevice = kiv::GetHumanReadableDeviceLinuxName(m_partition.get());
    return m_humanDevice;
  }

  bool IsLinuxRoot() const override { return IsLinuxRootPartition(m_partition.get()); }

  Common::Error SetFSLabel(const wstring& label) override { return m_partition->SetLabel(label); }

  bool IsLinuxSwap() override { return GetFSType() == kLinuxSwap; }

 private:
  std::unique_ptr<partition_info> m_partition;
  std::unique_ptr<rio_dir> m_root;
  wstring m_label;
  std::string m_uuid;
  int m_type = kTypeNotRead;
  std::string m_device;
  std::string m_humanDevice;
};

} }  // namespace partition_helper_cpp

std::string MbrPartUuid(const partition_info& partition) {
  std::unique_ptr<disk_info> disk = partition.GetOwner();
  if (!disk) return std::string();
  const unsigned int number = partition.GetNumber(static_cast<number_order>(0));
  if (number == 0 || number >= 0xFFFF) return std::string();
  char text[32];
  std::snprintf(text, sizeof text, "%08x-%02x", disk->GetNtSerial(), number);
  return text;
}

std::string FormatFsUuid(const std::string& serial) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(serial.data());
  // ext, XFS and Btrfs keep their UUID in the order its text reads.
  if (serial.size() == 16) {
    char text[37];
    return Common::GuidBytesToText(text, bytes, Common::GuidByteOrder::kAsText, Common::GuidTextCase::kLower);
  }
  // FAT and NTFS store their serial as a little-endian number; fstab and
  // GRUB name the volume by that number's digits, as blkid prints them.
  if (serial.size() == 4) {
    char text[10];
    const unsigned int number = Common::LoadLE32(bytes);
    std::snprintf(text, sizeof text, "%04X-%04X", number >> 16, number & 0xFFFF);
    return text;
  }
  if (serial.size() == 8) {
    unsigned char reversed[8];
    for (int i = 0; i < 8; ++i) reversed[i] = bytes[7 - i];
    return partition_helper_cpp::Hex(reversed, 8);
  }
  return partition_helper_cpp::Hex(bytes, serial.size());
}

std::unique_ptr<PartitionHelper> PartitionHelper::Create(const partition_info& partition) {
  return std::make_unique<partition_helper_cpp::PartitionHelperImpl>(partition.Clone());
}

}  // namespace kiv
