#pragma once

// The abstract engine disk: an identified object with a property bag that
// hands out its sector device; and the engine volume.

#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/simple_disk.h"
#include "fdisk/ver2c/visitors.h"

namespace Fdisk {

class Disk : public IdObject, public PropertyObject {
 public:
  // Sets the default disk properties (sector size 0, zero geometry, ...).
  Disk();
  ~Disk() override = default;

  virtual void Accept(DiskVisitor* visitor) = 0;
  // The disk's sector device, owned by the disk.
  virtual SimpleDisk* GetSimpleDisk() const = 0;
  [[nodiscard]] virtual Common::Error Lock() = 0;
  [[nodiscard]] virtual Common::Error Unlock() = 0;
  // Called on every disk whose partitions an operation changed.
  [[nodiscard]] virtual Common::Error Invalidate() { return Common::Error(); }
};

// A disk that is its sector device alone, lent by the caller and not
// owned: no partitions to visit, nothing to lock. The LDM readers take
// member images as these where no engine computer stands behind them.
class DeviceDisk : public Disk {
 public:
  explicit DeviceDisk(SimpleDisk* device) : m_device(device) {}
  void Accept(DiskVisitor*) override {}
  SimpleDisk* GetSimpleDisk() const override { return m_device; }
  [[nodiscard]] Common::Error Lock() override { return Common::Error(); }
  [[nodiscard]] Common::Error Unlock() override { return Common::Error(); }

 private:
  SimpleDisk* m_device;
};

// An engine volume: an id and a property bag (its `PortionID`). Concrete
// volumes come with the operations that create them.
class FileSystem;

class Volume : public IdObject, public PropertyObject {
 public:
  Volume() = default;
  ~Volume() override = default;
  // Called with 1 before the volume is removed by a delete.
  virtual void Release(int /*reason*/) {}
  // The file system inside the volume; null for volumes without one.
  virtual FileSystem* GetFileSystem() { return nullptr; }
};

}  // namespace Fdisk
