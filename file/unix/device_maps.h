#pragma once

// What the Unix tree asks of the local machine's device maps and of the
// network-share code, through tables of its own so that the tree stands
// without either. The default device table knows no devices (the tree then
// shows "/" and "Network" only); the local-machine code installs the real
// one, tests install fixture records. The default network hook makes no
// entries in the "Network" container, answers "SPWD" with 0x4000E and has
// no share roots.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file.h"

class ContainerDirManager;

// Drive kinds the tree gives its entries beside those of file/file.h.
constexpr file_type kFileTypeFloppyDrive = FILE_TYPE_FLOPPY_DRIVE;
constexpr file_type kFileTypeRemovableDrive = FILE_TYPE_REMOVABLE_DRIVE;
constexpr file_type kFileTypeCdromDrive = FILE_TYPE_CDROM_DRIVE;
constexpr file_type kFileTypeNetworkContainer = FILE_TYPE_NETWORK_ROOT;
constexpr file_type kFileTypeNetworkBrowser = static_cast<file_type>(146);

namespace UnixDevices {

// Bus of a disk or volume.
enum class Interface : unsigned int {
  Undetermined = 0,
  Scsi = 1,
  Atapi = 2,
  Ata = 3,
  Ieee1394 = 4,
  Ssa = 5,
  FibreChannel = 6,
  Usb = 7,
  Raid = 8,
  Iscsi = 9,
  Sas = 10,
  SerialAta = 11,
};

// One disk or volume, as far as the tree reads it.
struct VolumeRecord {
  std::string shortName;      // "sdb1", "sr0": the tree shows it
  std::string fsType;         // kernel name of the file system, "" unknown
  std::string devicePath;     // "/dev/sdb1"
  std::string altDevicePath;  // another node the file system was found on
  unsigned int major = 0;
  unsigned int minor = 0;
  Interface iface = Interface::Undetermined;
  bool raidMember = false;  // also a further path of a SAN disk
  bool removable = false;
  bool cdrom = false;
  bool floppy = false;
  bool safenook = false;  // the protected backup partition
};

using VolumeMap = std::map<unsigned int, VolumeRecord>;
enum class Map : int { Volumes = 0, Disks = 1 };

// The device maps' calls the tree makes. Every default answers as a machine
// whose maps could not be initialised.
class DeviceMaps {
 public:
  virtual ~DeviceMaps();
  virtual bool Initialised();
  virtual void InitInternals();
  virtual VolumeMap GetVolumes();
  virtual VolumeMap GetDisks();
  // Looks `index` up in GetVolumes() or GetDisks().
  virtual bool VolIDbyIndex(unsigned int index, Map which, VolumeRecord& out);
  virtual void PartIndexesbyDisk(unsigned int disk, std::vector<unsigned int>& out);
  virtual bool DiskIndexbyPart(const VolumeRecord& volume, unsigned int& disk);
  // Records the detected type in `volume`; true when one is known.
  virtual bool DetectFS(VolumeRecord& volume);
  // Mounts the volume on the directory: a CD-ROM read-only as UDF, else as
  // ISO 9660; anything else with `type`, or with the record's type when
  // `type` is null (false when it has none), silently, "utf8" for NTFS.
  virtual bool Mount(const VolumeRecord& volume, const std::string& mountPoint, bool readOnly,
                     const char* type);
  // `callback(diskIndex)` runs while a disk's partition table must be
  // re-read and the disk is busy.
  virtual void AddMPointsCallBack(void (*callback)(unsigned int diskIndex));
  // `callback(message, data)` runs on the notification thread for every
  // snapshot-module and hot-plug message; false when there is none.
  virtual bool RegisterQuilletCallBack(void (*callback)(const void* message, void* data), void* data);
  // The device directory with its trailing "/".
  virtual std::string GetDevDirName();
};

// Installs the table the tree uses from now on (null: the default). Install
// before the tree is first used; the tree reads the table at each call.
void InstallDeviceMaps(std::shared_ptr<DeviceMaps> maps);
std::shared_ptr<DeviceMaps> InstalledDeviceMaps();

// The network-share code's part of the tree.
struct NetworkHook {
  // Makes the entries of the "Network" container (they register themselves
  // with `network`); called when the tree is built, and again on a built
  // tree when a hook with other entries is installed.
  void (*makeEntries)(ContainerDirManager* network) = nullptr;
  // The process-wide SMB handler's answer to "SPWD".
  Common::Error (*passwordRequest)(ioctl_argument& request) = nullptr;
  // The roots of SMB and NFS browsing that other code (the network places)
  // opens shares under: shared, never deleted by callers, or null.
  i_dir* (*sambaRoot)() = nullptr;
  i_dir* (*nfsRoot)() = nullptr;
};

// Installs the hook (members left null keep their default answers). A tree
// made before is told (see SetNetworkHookListener) and lists the new hook's
// entries from then on, so a long-lived process never keeps the entries of
// a hook that is gone.
void InstallNetworkHook(const NetworkHook& hook);
NetworkHook InstalledNetworkHook();
// The one listener called after each InstallNetworkHook, outside the
// tables' lock (the tree registers itself); null: none.
void SetNetworkHookListener(void (*listener)());

}  // namespace UnixDevices
