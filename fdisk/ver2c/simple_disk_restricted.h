#pragma once

// A gatekeeper over another sector device: passes operations through, or
// refuses them when the device is off-line.

#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {

class SimpleDiskRestricted : public SimpleDisk {
 public:
  struct IOMode {
    enum Type : int {
      Normal = 0,
      Degraded = 1,
      Offline = 2,
    };
  };

  // Sector size, last sector and geometry are copied from `disk` once (0, 0
  // and 63 sectors / highest head 15 / 0 cylinders without a disk).
  SimpleDiskRestricted(SimpleDisk* disk, IOMode::Type mode);

  // Mode 2: the off-line error is returned. Modes 0 and 1 pass to the wrapped
  // disk, or throw 'Disk' not found without one. Other modes answer "not
  // implemented".
  [[nodiscard]] Common::Error IoOp(DiskOp op, unsigned long long start, void* buffer,
                                   unsigned long long count) override;

  SimpleDisk* GetDisk() const { return m_disk; }
  IOMode::Type GetIOMode() const { return m_mode; }

 private:
  SimpleDisk* m_disk;
  IOMode::Type m_mode;
};

}  // namespace Fdisk
