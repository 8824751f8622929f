#pragma once

// What the bridge needs of the device mapper of dynamic disks: a composite
// volume of plexes over a pool of disks, built plex by plex, whose plex set
// transfers sectors of the whole volume. The device mapper itself comes with
// the dynamic-disk subsystem; it installs its builder with SetDMBuilderMaker.

#include <functional>
#include <map>
#include <memory>

#include "common/error.h"
#include "fdisk/ver2c/named_vars.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {
namespace DM {

class PlextorIO {
 public:
  virtual ~PlextorIO() = default;
  virtual Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                             unsigned long long count) = 0;
};

class Plextor {
 public:
  virtual ~Plextor() = default;
  virtual PlextorIO* GetPlextorIO() const = 0;
};

class DeviceMapper {
 public:
  virtual ~DeviceMapper() = default;
  virtual Plextor* GetPlextor() = 0;
};

// Disk id -> disk, not owned.
using DiskPool = std::map<unsigned int, Fdisk::SimpleDisk*>;

class DMBuilder {
 public:
  virtual ~DMBuilder() = default;
  // The plex bag carries PlexTypeName, ChunkSize and LayoutName.
  virtual unsigned int AddPlex(const NamedVars::VarContainer& plex) = 0;
  virtual void AddSubDisk(unsigned int plex, unsigned int column, unsigned long long start,
                          unsigned long long size, unsigned int disk, bool outOfDate) = 0;
  virtual std::unique_ptr<DeviceMapper> GetProduct() = 0;
};

using DMBuilderMaker =
    std::function<std::unique_ptr<DMBuilder>(const NamedVars::VarContainer& volume, const DiskPool& pool)>;

// Installs the builder (an empty function removes it); answers the previous.
DMBuilderMaker SetDMBuilderMaker(DMBuilderMaker maker);
// A new builder; throws Fdisk::Error 0x100401 while none is installed.
std::unique_ptr<DMBuilder> MakeDMBuilder(const NamedVars::VarContainer& volume, const DiskPool& pool);

}  // namespace DM
}  // namespace Fdisk
