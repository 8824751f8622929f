#pragma once

// What the bridge needs of the device mapper of dynamic disks: a composite
// volume of plexes over a pool of disks, built plex by plex, whose plex set
// transfers sectors of the whole volume. The device mapper itself comes with
// the dynamic-disk subsystem; it installs its builder with SetDMBuilderMaker.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>

#include "common/error.h"
#include "fdisk/ver2c/named_vars.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {
namespace DM {

class Plex;
class Message;
template <class T>
class ObserverInterface;

// Those told of failed member disks; weak, so an observer may go at any time.
using DeviceMapperObserver = std::list<std::weak_ptr<ObserverInterface<Message*>>>;

// The volume's transfers, in 512-byte sectors. Failures are returned.
class PlextorIO {
 public:
  virtual ~PlextorIO() = default;
  virtual Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                             unsigned long long count) = 0;
  // Copies the first `size` sectors of plex `source` onto every plex of
  // `targets` (mirror resynchronisation).
  virtual Common::Error CopyPlex(unsigned int source, const std::set<unsigned int>& targets,
                                 unsigned long long size) = 0;
  // Rewrites the parity of every whole row of the first `size` sectors of a
  // parity plex; other plexes are left as they are.
  virtual Common::Error RecalculateParity(unsigned int plex, unsigned long long size) = 0;
};

class Plextor {
 public:
  virtual ~Plextor() = default;
  virtual PlextorIO* GetPlextorIO() const = 0;
  // The plex of that id; throws Fdisk::DM::Error 0x102C05 when none has it.
  virtual Plex* GetPlex(unsigned int id) const = 0;
};

// Disk id -> disk, not owned.
using DiskPool = std::map<unsigned int, Fdisk::SimpleDisk*>;

class DeviceMapper {
 public:
  virtual ~DeviceMapper() = default;
  virtual Plextor* GetPlextor() = 0;
  // The mapper's own copy of the pool; its plexes refer to it.
  virtual const DiskPool& GetDisksPool() const = 0;
  virtual DeviceMapperObserver& GetObserver() = 0;
};

class DMBuilder {
 public:
  virtual ~DMBuilder() = default;
  // The plex bag carries PlexTypeName, ChunkSize and LayoutName.
  virtual unsigned int AddPlex(const NamedVars::VarContainer& plex) = 0;
  // The pieces of one column are concatenated in the order they are added.
  // `usable` false marks a piece on a disk that may not be used (missing,
  // stalled, or in a plex that is out of date): transfers needing it fail
  // and redundant plexes read around it. The bridge's creation context
  // calls this mark its out-of-date mark; it is set for usable pieces.
  virtual void AddSubDisk(unsigned int plex, unsigned int column, unsigned long long start,
                          unsigned long long size, unsigned int disk, bool usable) = 0;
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
