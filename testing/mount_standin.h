#pragma once

// A mount function for tests: partitions are local directories, mounted in
// one of two ways. A "system" volume is reached as the operating system's
// own mount would be (a posix_dir that answers "GSYP" with its path and
// device numbers); an "own driver" volume answers "GSYP" with its partition
// id, as the program's own drivers do. Either can have its free space
// scripted, and mounts can be made to fail. Header-only: it uses the local
// directory of file/unix.
//
// Installed as the process-wide default for its lifetime.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"

namespace Testing {

struct MountStandinVolume {
  enum class Kind { kSystem, kOwnDriver };

  Kind kind = Kind::kSystem;
  std::string path;  // absolute, no trailing "/"
  unsigned int partitionId = 0;
  // When set, GetDriveSize of every directory of the volume answers this
  // as the free and available bytes (and twice it as the total).
  std::function<long long()> available;
  int driveSizeCalls = 0;
  // Roots handed out and not yet destroyed.
  int mountedRoots = 0;
};

// A directory of a stand-in volume. Subdirectories it opens are wrapped too,
// so every directory of the volume answers alike.
class MountStandinDir : public rio_dir_delegate {
 public:
  MountStandinDir(rio_dir* wrapped, std::shared_ptr<MountStandinVolume> volume, bool root)
      : rio_dir_delegate(wrapped), m_volume(std::move(volume)), m_root(root) {
    if (m_root) ++m_volume->mountedRoots;
  }
  ~MountStandinDir() override {
    if (m_root) --m_volume->mountedRoots;
  }

  rio_dir* OpenDir(const unsigned short* name) override { return Wrap(rio_dir_delegate::OpenDir(name)); }
  rio_dir* OpenDir(iterator* entry) override { return Wrap(rio_dir_delegate::OpenDir(entry)); }
  rio_dir* OpenDir(const file_identifier* id) override { return Wrap(rio_dir_delegate::OpenDir(id)); }
  rio_dir* OpenDirOfFile(const unsigned short*& name) override {
    return Wrap(rio_dir_delegate::OpenDirOfFile(name));
  }

  void GetDriveSize(long long& total, long long& free, long long& available) override {
    ++m_volume->driveSizeCalls;
    if (!m_volume->available) {
      rio_dir_delegate::GetDriveSize(total, free, available);
      return;
    }
    available = m_volume->available();
    free = available;
    total = 2 * available;
    ClearError();
  }

  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlGetSystemPartition && m_volume->kind == MountStandinVolume::Kind::kOwnDriver) {
      static_cast<ioctl_get_system_partition&>(request).partition_id = m_volume->partitionId;
      ClearError();
      return;
    }
    rio_dir_delegate::IOCTL(request);
  }

  const std::shared_ptr<MountStandinVolume>& Volume() const { return m_volume; }

 private:
  rio_dir* Wrap(rio_dir* dir) {
    if (!dir) return nullptr;
    return new MountStandinDir(dir, m_volume, false);
  }

  std::shared_ptr<MountStandinVolume> m_volume;
  bool m_root;
};

class MountStandin : public MountFileSystemFunction {
 public:
  MountStandin() : m_previous(MountFileSystemFunction::SetDefault(this)) {}
  ~MountStandin() override { MountFileSystemFunction::SetDefault(m_previous); }

  std::shared_ptr<MountStandinVolume> Add(unsigned int partitionId, MountStandinVolume::Kind kind,
                                          const std::string& path) {
    auto volume = std::make_shared<MountStandinVolume>();
    volume->kind = kind;
    volume->path = path;
    volume->partitionId = partitionId;
    m_volumes[partitionId] = volume;
    return volume;
  }

  // The next `count` mounts answer null.
  void FailNextMounts(int count) { m_failures = count; }
  // Mount calls, failed ones included, and the ids they named.
  int MountCalls() const { return m_calls; }
  unsigned int LastMountedId() const { return m_lastId; }

  rio_dir* Mount(unsigned int partitionId, unsigned int mode) override {
    ++m_calls;
    m_lastId = partitionId;
    if (mode != 0 || m_failures > 0) {
      if (m_failures > 0) --m_failures;
      return nullptr;
    }
    auto found = m_volumes.find(partitionId);
    if (found == m_volumes.end()) return nullptr;
    return new MountStandinDir(new posix_dir(found->second->path), found->second, true);
  }

 private:
  MountFileSystemFunction* m_previous;
  std::map<unsigned int, std::shared_ptr<MountStandinVolume>> m_volumes;
  int m_failures = 0;
  int m_calls = 0;
  unsigned int m_lastId = 0;
};

}  // namespace Testing
