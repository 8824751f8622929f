#pragma once

// The classic model's disk for one whole block device of the local machine.
// It keeps only the device's number in the disk map and works, for every
// operation, on a fresh copy of the device's identity. Besides sector I/O
// it offers a lock between processes: a lock file under /var/lock/subsys
// that tells a second process which process holds the disk and why.

#include <string>

#include "fdisk/plain_disk.h"
#include "linex/dsk_supp/unix_vol_id.h"

class disk_u : public local_disk {
 public:
  // Not ok (and nothing found) when `path` is not in the disk map. Throws
  // 0x1000FE when the device's sector size is 0.
  disk_u(const std::string& path, bool& ok, unsigned long long size);
  ~disk_u() override;

  // A new disk, or null when the device is not in the disk map.
  static disk_u* Load(const std::string& path, unsigned long long size);

  long long GetHandle() const override { return m_index; }
  unsigned int GetIndex() const override { return m_index; }
  bool IsReadWriteInt() const override { return m_readWrite != 0; }
  Common::Error IsPartOfComposite(bool& part) const override;
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                      unsigned long long count) override;
  bool IsRemoved() const override;
  Common::Error Close() override;
  // On entry `owner` is this process's reason (freed when `allocated`); on
  // return it is the holder's reason (new[], `allocated` true) or null.
  Common::Error Lock(const unsigned short*& owner, bool& allocated) override;
  // Removes the lock file only when this process wrote it.
  Common::Error Unlock() override;
  void ReleaseResources() override;
  const void* GetLinuxIdeParams() const override;

  // Registers the local computer's handler with the notification dispatcher:
  // 0 when registered, 1 when refused.
  static int InitNotifications();
  static void StopNotifications();

  // The identity, the BIOS record and number (see bios_data).
  void SetParameters(unsigned int index, UnixVolID& v);
  void AssignBiosData(unsigned int record);
  bool IsCompositeMark() const { return m_composite != 0; }

  // The lock file of a device.
  static std::string LockPath(unsigned int major, unsigned int minor);

 private:
  bool Identity(UnixVolID& v) const;

  unsigned char m_readWrite = 1;
  unsigned int m_index = 0;
  unsigned char m_composite = 0;
  unsigned char m_biosDisk = 0;
  int m_biosRecord = -1;
};

// Whether the refresh takes the disk of this identity away: the device maps
// mark a software-RAID member (or a further path to a SAN disk) hidden once
// its array stands for it, and the user must see that disk once, through the
// array.
bool IsNeedToRemoveInRaidDisk(const UnixVolID& v);

// The absolute difference between the record's sector count and the
// disk's size.
unsigned long long GetSizeDifference(const UnixVolID& v, unsigned int record);
