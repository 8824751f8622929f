#include "linex/dsk_supp/unix_tree_table.h"

#include "file/unix/device_maps.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"

namespace dsk_supp {

namespace unix_tree_table_cpp { namespace {

UnixDevices::VolumeRecord Record(const UnixVolID& v) {
  UnixDevices::VolumeRecord r;
  const std::size_t slash = v.dev_path.rfind('/');
  r.shortName = slash == std::string::npos ? v.dev_path : v.dev_path.substr(slash + 1);
  r.fsType = v.fs_type;
  r.devicePath = v.dev_path;
  r.altDevicePath = v.fs_dev_path == v.dev_path ? std::string() : v.fs_dev_path;
  r.major = v.major;
  r.minor = v.minor;
  r.iface = static_cast<UnixDevices::Interface>(v.GetInterfaceType() <= 11 ? v.GetInterfaceType() : 0);
  r.raidMember = (v.flags & UnixVolID::kHiddenMember) != 0;
  r.removable = v.GetRemovable();
  r.cdrom = v.GetIsCdrom();
  r.floppy = v.GetIsFloppy();
  return r;
}

UnixDevices::VolumeMap Records(const UnixVolIDMap& map) {
  UnixDevices::VolumeMap out;
  for (const auto& [key, v] : map) out.emplace(key, Record(v));
  return out;
}

// The identity a record stands for, found again by its device number.
bool Find(const UnixDevices::VolumeRecord& record, UnixVolID& out) {
  for (mtypes t : {kVolumeMap, kDiskMap}) {
    unsigned int index = 0;
    if (IndexbyDev(UnixVolID(record.major, record.minor), t, index) && VolIDbyIndex(index, t, out)) return true;
  }
  return false;
}

class MapsTable : public UnixDevices::DeviceMaps {
 public:
  bool Initialised() override { return IsStarted(); }
  void InitInternals() override {
    ecodes code = kInitFailed;
    dsk_supp::InitInternals(code);
  }
  UnixDevices::VolumeMap GetVolumes() override { return Records(getVolumes()); }
  UnixDevices::VolumeMap GetDisks() override { return Records(getDisks()); }
  void PartIndexesbyDisk(unsigned int disk, std::vector<unsigned int>& out) override {
    out.clear();
    UnixVolID d;
    if (dsk_supp::VolIDbyIndex(disk, kDiskMap, d)) dsk_supp::PartIndexesbyDisk(d, out);
  }
  bool DiskIndexbyPart(const UnixDevices::VolumeRecord& volume, unsigned int& disk) override {
    disk = 0;
    UnixVolID v;
    if (!Find(volume, v)) return false;
    return dsk_supp::DiskIndexbyPart(v, disk);
  }
  bool DetectFS(UnixDevices::VolumeRecord& volume) override {
    UnixVolID v;
    if (!Find(volume, v)) return !volume.fsType.empty();
    if (!dsk_supp::DetectFS(v)) return false;
    volume.fsType = v.fs_type;
    volume.altDevicePath = v.fs_dev_path == v.dev_path ? std::string() : v.fs_dev_path;
    return true;
  }
  bool Mount(const UnixDevices::VolumeRecord& volume, const std::string& mountPoint, bool readOnly,
             const char* type) override {
    UnixVolID v;
    if (!Find(volume, v)) return false;
    return dsk_supp::Mount(v, mountPoint, readOnly, type);
  }
  void AddMPointsCallBack(void (*callback)(unsigned int)) override { dsk_supp::AddMPointsCallBack(callback); }
  std::string GetDevDirName() override { return dsk_supp::GetDevDirName(); }
};

} }  // namespace unix_tree_table_cpp

void InstallUnixTreeDeviceTable() { UnixDevices::InstallDeviceMaps(std::make_shared<unix_tree_table_cpp::MapsTable>()); }

}  // namespace dsk_supp
