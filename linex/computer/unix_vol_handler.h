#pragma once

// The volume handler of one partition or software volume of the local
// machine. Like the disk, it keeps only the device's number in the volume
// map (the handle; 0 = no device) and works on a fresh copy of the identity.

#include <memory>
#include <string>
#include <vector>

#include "fdisk/vol_handler.h"
#include "linex/dsk_supp/unix_vol_id.h"

class disk_u;

class unix_vol_handler : public vol_handler {
 public:
  unix_vol_handler();
  explicit unix_vol_handler(unsigned int index);
  ~unix_vol_handler() override;

  Common::Error GetDevName(const unsigned short*& text) const override;
  long long GetHandle() const override { return m_handle; }
  unsigned int GetIndex() const override { return m_handle; }
  Common::Error GetSysName(const unsigned short*& text) const override;
  Common::Error IsPartOfComposite(bool& part) const override;
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                      unsigned long long count) override;
  unsigned long long HandlerGetUnixDev() const override;
  Common::Error VolDelete() override;
  Common::Error VolGetFlags(unsigned int& flags) const override;
  Common::Error VolGetGuid(const FdiskGuid*& guid) const override;
  Common::Error VolGetLocations(const vol_location*& locations, unsigned int& count,
                                Fdisk::PS::Type& type) const override;
  Common::Error VolGetPath(const unsigned short*& path) override;
  unsigned long long VolGetSize() const override;
  Common::Error VolGetWriteCounter(unsigned long long& counter) const override;
  Common::Error VolLockFast() override;
  Common::Error VolLockFull() override;
  Common::Error VolLockTmpUnlock() override { return Common::Error(); }
  Common::Error VolUmount() override { return Common::Error(); }
  Common::Error VolUnlock() override;
  bool CanCreateSnapshot() const override;
  Fdisk::SnapshotVolume* CreateSnapshot() override;
  void SetMountPointOriginal(const char* path) override;
  void ReleaseResources() override;
  Common::Error VolCreateInt(smart_op_disk* disk, unsigned long long begin, unsigned long long size,
                             char letter) override;

  void RestoreResources() {}
  // The classic disk that holds the volume, or null.
  disk_u* VolUGetDisk() const;

 private:
  bool Identity(UnixVolID& v) const;
  Common::Error NotFound() const;

  unsigned int m_handle = 0;
  // Texts handed out by the getters stay valid until the next call.
  mutable std::basic_string<unsigned short> m_devName;
  mutable std::basic_string<unsigned short> m_sysName;
  mutable std::vector<vol_location> m_locations;
  mutable std::unique_ptr<FdiskGuid> m_guid;
  std::basic_string<unsigned short> m_path;
};

// Registers the handler for the volume's (major, minor) and writes the
// identity back; false when the index is not in the volume map.
bool vol_save_handle(unsigned int index, unix_vol_handler* handler);
