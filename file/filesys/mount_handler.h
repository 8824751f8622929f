#pragma once

// Mount handlers: every mounted volume of the program's own drivers is a
// FileSystemMountHandler with a reference count. A volume mounted by
// partition id is registered in the process-wide partition-id map, so a
// second mount of the partition shares it; the map holds no reference, and
// the last Release removes the entry and deletes the handler. One recursive
// global mount lock guards the map and the map of shared block caches.

#include <map>

#include "common/sync.h"
#include "file/filesys/reference_count.h"
#include "file/fwd.h"

class FileSystemMountHandler : public ReferenceCount {
 public:
  class NewHandler;
  class DriverMapType;

  // Mount flags: what the driver's destruction undoes.
  static constexpr unsigned int kMountUnlockVolume = 1;   // the mount locked the volume handle
  static constexpr unsigned int kMountOwnsDisk = 2;       // the handler deletes its disk
  static constexpr unsigned int kMountNotifyChanges = 4;  // tell the disk model what was written
  static constexpr unsigned int kMountArchiveImage = 8;   // the disk is an archived partition image

  FileSystemMountHandler() = default;
  ~FileSystemMountHandler() override;

  virtual void Flush();
  // A new directory of the volume root (or of a path), owned by the caller;
  // null when it cannot be made.
  virtual rio_dir* GetRootDir() = 0;
  virtual rio_dir* OpenDir(const unsigned short* path) = 0;

  // Drops one reference. The last one deletes the handler: directly for a
  // handler that is not registered, otherwise under the global mount lock and
  // only when no mount took the handler from the map in the meantime.
  void Release();

  unsigned int PartitionId() const noexcept { return m_partitionId; }
  unsigned int MountFlags() const noexcept { return m_mountFlags; }
  void SetMountFlags(unsigned int flags) noexcept { m_mountFlags = flags; }

  // The lock of the partition-id map and of the block caches' map. Never
  // destroyed, so handlers released during exit can still take it.
  static Common::StaticMutex& GlobalMountLock() noexcept;
  // The process-wide partition-id map; use it under GlobalMountLock().
  static DriverMapType& DriverMap();

  // Enters `handler` under `partitionId` (not 0), sets its partition id and
  // adds one reference, the caller's; false (nothing changed) when that id is
  // taken already. Takes the global mount lock.
  static bool Register(FileSystemMountHandler* handler, unsigned int partitionId);
  // The handler registered under `partitionId` with one reference added for
  // the caller, or null. Takes the global mount lock.
  static FileSystemMountHandler* CaptureRegistered(unsigned int partitionId);

 private:
  unsigned int m_partitionId = 0;
  unsigned int m_mountFlags = 0;
};

// The partition-id map. Entries live exactly as long as their handlers have
// references; at exit the map flushes every handler still in it and drops the
// entries without deleting the handlers.
class FileSystemMountHandler::DriverMapType {
 public:
  DriverMapType() = default;
  DriverMapType(const DriverMapType&) = delete;
  DriverMapType& operator=(const DriverMapType&) = delete;
  ~DriverMapType();

  // Flushes every registered handler in partition-id order. A handler whose
  // flush fails is logged and the others are still flushed.
  void Flush();

  FileSystemMountHandler* Find(unsigned int partitionId) const;
  bool Insert(unsigned int partitionId, FileSystemMountHandler* handler);
  void Erase(unsigned int partitionId);
  std::size_t Size() const { return m_map.size(); }

 private:
  std::map<unsigned int, FileSystemMountHandler*> m_map;
};

// Scope in which a failed allocation throws Common::Error 0x40006 instead of
// std::bad_alloc. One process-wide handler is installed on first use and
// stays; it throws only while the calling thread is inside at least one
// scope and otherwise behaves as the handler that was in force before it, so
// scopes on different threads never undo each other.
class FileSystemMountHandler::NewHandler {
 public:
  NewHandler();
  ~NewHandler();
  NewHandler(const NewHandler&) = delete;
  NewHandler& operator=(const NewHandler&) = delete;

  // How many scopes the calling thread is inside.
  static unsigned int Depth() noexcept;
};
