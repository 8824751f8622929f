#pragma once

// UnixVolID: one local block device (a whole disk, a partition, a software
// device, a CD or floppy drive) named by its major and minor numbers, with
// what has been learnt about it. Copies share the device's open descriptors,
// bounce buffer and identify data, which live in the process-wide resource
// container (vol_id_resources.h) under the device number.

#include "common/error.h"
#include "fdisk/ver2c/locus.h"
#include "fdisk/ver2c/simple_disk.h"

#include <string>

namespace dsk_supp {
class DeviceObject;
class UnixVolIDResources;
}  // namespace dsk_supp

// The partition-table re-read of OpInt.
constexpr Fdisk::DiskOp kDiskOpReReadPartitionTable = static_cast<Fdisk::DiskOp>(6);

class UnixVolID {
 public:
  // The sector routine an identity uses (OpInt).
  enum class RWRoutine : unsigned char { Direct, Common, PageAligned };

  // Bits of `flags`.
  static constexpr unsigned char kRemovableCandidate = 0x01;
  static constexpr unsigned char kHiddenMember = 0x02;
  static constexpr unsigned char kAuxiliarySoftware = 0x04;
  static constexpr unsigned char kComposite = 0x08;
  static constexpr unsigned char kLvmVolume = 0x10;
  static constexpr unsigned char kRemovable = 0x20;
  static constexpr unsigned char kWritableDrive = 0x40;
  static constexpr unsigned char kCdrom = 0x80;
  // Bits of `flags2`.
  static constexpr unsigned char kFloppy = 0x01;
  static constexpr unsigned char kDeleted = 0x02;
  // Made by the engine and not yet seen by the kernel: it carries its disk's
  // numbers and its sectors lie `start` sectors into that disk.
  static constexpr unsigned char kPlaceholder = 0x04;
  static constexpr unsigned char kCopied08 = 0x08;
  static constexpr unsigned char kAtaSecurity = 0x10;
  static constexpr unsigned char kTrustedComputing = 0x20;
  static constexpr unsigned char kMountedByMaps = 0x40;
  static constexpr unsigned char kCopied80 = 0x80;

  // Not yet detected.
  static constexpr unsigned int kUnknownSectorSize = 0xFFFFFFFEu;

  UnixVolID();
  UnixVolID(unsigned int major, unsigned int minor);
  UnixVolID(const UnixVolID& other);
  UnixVolID& operator=(const UnixVolID& other);
  ~UnixVolID() = default;

  void ResetContents();
  bool Copy(const UnixVolID& other);

  unsigned int GetMajor() const { return major; }
  unsigned int GetMinor() const { return minor; }
  unsigned int GetHost() const { return host; }
  unsigned int GetBus() const { return bus; }
  unsigned int GetTarget() const { return target; }
  unsigned int GetInterfaceType() const { return iface >= 1 && iface <= 12 ? iface : 0; }
  bool GetIsCdrom() const { return (flags & kCdrom) != 0; }
  bool GetIsFloppy() const { return (flags2 & kFloppy) != 0; }
  bool GetRemovable() const { return (flags & kRemovable) != 0; }
  unsigned int GetMediaLevel() const { return media_level; }
  bool IsDisk() const { return media_level == 0 && !GetIsCdrom() && !GetIsFloppy(); }
  bool IsPlaceholder() const { return (flags2 & kPlaceholder) != 0; }
  Fdisk::Locus GetMaxLocus() const;
  void SetMaxLocus(const Fdisk::Locus& locus);
  unsigned long long GetMaxAbsSector() const { return size - 1; }
  unsigned int GetSectorSize() const { return sector_size; }
  void SetSectorSize(unsigned int n) { sector_size = n; }
  std::string GetDevName() const { return dev_path; }
  void RestoreResources() {}
  RWRoutine GetRWRoutine() const { return rw_routine; }
  void SetRWRoutine(RWRoutine routine) { rw_routine = routine; }

  // Detection (never fails the caller: a refused request keeps the default).
  bool detect_parameters();
  bool DetectIface();
  bool DetectModel();
  void DetectGeometry();
  void DetectSectorSize();
  void DetectSecurity();
  // The first mount point of the mount table that lies on this device: 0,
  // or -1 when the table cannot be read (`path` is unchanged then and when
  // no mount point does).
  int GetMountPoint(std::string& path) const;
  // Writes completed on the device, or all ones when unknown.
  unsigned long long get_write_counter() const;
  bool GetIsDevicePresent() const;

  // Resources (vol_id_resources.cpp).
  dsk_supp::UnixVolIDResources* GetResources();
  // Closes the device's descriptors (and, for a disk, its partitions').
  void ReleaseResources();
  bool HandleDiskResources(int op);
  void SetCurrLock(int level);
  int GetCurrLock();
  void LockAlignedBuffer();
  void UnlockAlignedBuffer();
  unsigned char* GetAlignedBuffer();
  bool CheckAlignedBuffer();

  // Locks (device_locks.cpp). Levels: 0 none, 2 full, any other a fast
  // lock. A placeholder is locked with a lock file, everything else by the
  // snapshot module; fast locks nest per device across copies.
  bool VolSetLock(int level);
  void VolUnlock(int level);
  bool VolLockFull() { return VolSetLock(2); }
  bool lock_fast();
  bool unlock_fast();
  bool lock_full();
  bool unlock_full();
  // True when the device is in use (no full lock can be taken).
  bool get_is_mounted();

  // Sector I/O (sector_io.cpp). `sector` and `count` count `sector_size`
  // sectors of this identity; a placeholder's are moved by `start` here once.
  [[nodiscard]] Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                    unsigned long long count);
  [[nodiscard]] Common::Error PartTableReRead();
  // The routines take sectors of the opened device node.
  [[nodiscard]] Common::Error DirectRW(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                       unsigned long long count);
  [[nodiscard]] Common::Error AlignedRW(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                        unsigned long long count);
  [[nodiscard]] Common::Error CommonReadWriteOp(Fdisk::DiskOp op, unsigned long long sector,
                                                void* buffer, unsigned long long count);
  [[nodiscard]] Common::Error PageAlignedRW(Fdisk::DiskOp op, unsigned long long sector,
                                            void* buffer, unsigned long long count);
  // The kernel's last-sector requests: the bytes moved (0 on failure).
  unsigned long long LastSectorRW(Fdisk::DiskOp op, void* buffer, unsigned int block,
                                  unsigned long long length);

  // Fields, as the device maps fill and read them.
  std::string hname;
  std::string fs_type;
  std::string dev_path;
  std::string aux_name;
  std::string model;
  std::string fs_dev_path;
  unsigned int major = 0;
  unsigned int minor = 0;
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned int lun = 0;
  unsigned int bus = 0;
  unsigned int host = 0;
  unsigned int target = 0;
  unsigned int iface = 0;
  unsigned char flags = 0;
  unsigned char flags2 = 0;
  unsigned int bios_drive = 0;
  unsigned int disk_signature = 0;
  unsigned int sector_size = kUnknownSectorSize;
  unsigned int phys_sector_size = 0;
  unsigned int align_offset = 0;
  unsigned int soft_kind = 0;
  bool dmraid_clean = false;
  unsigned int bios_settled = 0;
  unsigned int sector0_adler = 0;
  unsigned int media_level = 0;
  unsigned int media_type = 1;
  unsigned char geo_sectors = 255;
  unsigned char geo_max_head = 255;
  unsigned long long geo_cylinders = ~0ull;
  bool write_run = false;
  RWRoutine rw_routine = RWRoutine::Direct;

 private:
  bool PageAlignedCarefully(dsk_supp::DeviceObject& device, Fdisk::DiskOp op,
                            unsigned long long sector, unsigned char* buffer,
                            unsigned long long count);
  // The device node's sector after which a transfer ends at the last sector
  // (the kernel's last-sector requests reach it), or 0 when not known.
  unsigned long long NodeEnd() const;
};

// Orders identities by device path, byte by byte.
struct UnixVolIDMap_less {
  bool operator()(const UnixVolID& a, const UnixVolID& b) const { return a.dev_path < b.dev_path; }
};

namespace dsk_supp {

// Interface address parsers (host, bus, target, lun as far as each fills them).
void HBTI_ide_nodevfs(const char* name, unsigned int& host, unsigned int& bus, unsigned int& target);
bool HBTI_scsi(const char* path, unsigned int& host, unsigned int& bus, unsigned int& target,
               unsigned int& lun);
void HBTI_generic(const char* path, unsigned int& host, unsigned int& bus, unsigned int& target,
                  unsigned int& lun);
void HBTI_compaq(const char* path, unsigned int& host, unsigned int& bus, unsigned int& target,
                 unsigned int& lun);
unsigned int get_ide_no(unsigned int major, unsigned int minor);
bool get_ide_media(unsigned int n, char letter, std::string& media);
bool is_scsi_cdrom(unsigned int h, unsigned int c, unsigned int i, unsigned int l);

// Separators (bytes below '!') collapse to single spaces and are trimmed.
std::string FixModel(const char* text, std::size_t length);
bool Is_Seagate_4K_Model(const std::string& model);
bool Is_Hitachi_4K_Model(const std::string& model);
bool Is_AF_Family_Model(const std::string& model);

}  // namespace dsk_supp
