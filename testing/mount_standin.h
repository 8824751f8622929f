#pragma once

// A mount function for tests: partitions are local directories, mounted in
// one of two ways. A "system" volume is reached as the operating system's
// own mount would be (a posix_dir that answers "GSYP" with its path and
// device numbers); an "own driver" volume answers "GSYP" with its partition
// id, as the program's own drivers do, and keeps DOS attributes (the
// read-only bit, from the owner's write permission). Either can have its free
// space scripted, mounts made to fail, links and renames refused, files made
// unopenable and the N-th read or write of a file made short. Files answer "ALCM" from
// SEEK_DATA/SEEK_HOLE. It uses the local directory of file/unix; defined in
// the testing library (mount_standin.cpp), since dozens of test objects use it.
//
// Installed as the process-wide default for its lifetime.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"

namespace Testing {

struct MountStandinVolume {
  enum class Kind { kSystem, kOwnDriver };

  MountStandinVolume();
  ~MountStandinVolume();

  Kind kind = Kind::kSystem;
  std::string path;  // absolute, no trailing "/"
  unsigned int partitionId = 0;
  // When set, GetDriveSize of every directory of the volume answers this
  // as the free and available bytes (and twice it as the total).
  std::function<long long()> available;
  int driveSizeCalls = 0;
  // Roots handed out and not yet destroyed.
  int mountedRoots = 0;
  // DOS attributes kept (set for own-driver volumes by MountStandin::Add).
  bool dosAttributes = false;
  // Link creation answers 0x4000E.
  bool noSymlinks = false;
  bool noHardLinks = false;
  // Files (by name) that cannot be opened for reading and writing (0x40014).
  std::set<std::string> unopenable;
  // Files (by name) that cannot be opened at all, not even for reading
  // (0x40014), as a file the running system holds locked.
  std::set<std::string> unreadable;
  // The reads and writes (counted from 1 per file name, over every handle)
  // that move only half of what was asked, without an error.
  std::map<std::string, std::set<int>> shortReads;
  std::map<std::string, std::set<int>> shortWrites;
  std::map<std::string, int> reads;
  std::map<std::string, int> writes;
  // On volumes that keep DOS attributes: bits added to an entry's attributes
  // (by name), the security data its iterator answers "GRSQ" with, and the
  // "CRPT", "CMPR" and "SRSQ" requests received ("CRPT name", "CMPR name",
  // "SRSQ name data").
  std::map<std::string, unsigned int> extraDos;
  std::map<std::string, std::string> security;
  std::vector<std::string> requests;
  // "GSEC" answers of files (by name), as a file system's driver gives
  // them: the sector of the file's first byte, counted from the data area
  // (dataArea) or from the partition; the sector of a later byte follows
  // contiguously. Files not listed answer as the local file does.
  struct FileSectors {
    unsigned long long first = 0;
    bool dataArea = false;
  };
  std::map<std::string, FileSectors> fileSectors;
  // Renames whose source (the name as handed to Rename) is listed answer
  // 0x40009 and change nothing.
  std::set<std::string> refusedRenames;
};

// A file of a stand-in volume: short reads and writes as scripted, and
// "ALCM" from the file's data and holes.
class MountStandinFile : public rio_file_delegate {
 public:
  MountStandinFile(rio_file* wrapped, std::shared_ptr<MountStandinVolume> volume, std::string name,
                   std::string path);

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using i_file::Read;
  void Write(const void* data, unsigned long size, unsigned long& done) override;

  void IOCTL(ioctl_argument& request) override;

 private:
  unsigned long Shortened(const std::map<std::string, std::set<int>>& script, int n, unsigned long size) const;

  std::shared_ptr<MountStandinVolume> m_volume;
  std::string m_name;
  std::string m_path;
};

// An iterator of a volume that keeps DOS attributes.
class MountStandinIterator : public idir_iterator_delegate {
 public:
  MountStandinIterator(i_dir::iterator* wrapped, std::string folder, std::shared_ptr<MountStandinVolume> volume);

  unsigned int DOSAttributes() override;

  void IOCTL(ioctl_argument& request) override;

  i_dir::iterator* Inner() const noexcept { return m_inner; }
  void StandsOnFolder() noexcept { m_self = true; }

 private:
  i_dir::iterator* m_inner;
  std::string m_folder;  // ends in "/", or the entry's own path
  std::shared_ptr<MountStandinVolume> m_volume;
  bool m_self = false;
};

// A directory of a stand-in volume. Subdirectories it opens are wrapped too,
// so every directory of the volume answers alike.
class MountStandinDir : public rio_dir_delegate {
 public:
  MountStandinDir(rio_dir* wrapped, std::shared_ptr<MountStandinVolume> volume, bool root);
  ~MountStandinDir() override;

  rio_dir* OpenDir(const unsigned short* name) override;
  rio_dir* OpenDir(iterator* entry) override;
  rio_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;

  using rio_dir_delegate::GetIterator;
  using rio_dir_delegate::OpenI;
  // Files with scripted "GSEC" answers or short reads are opened wrapped
  // for reading too.
  ri_file* OpenI(const unsigned short* name, bool shared) override;
  // An entry of this volume's listing is the wrapper; the directory below
  // knows only the entry it wraps.
  ri_file* OpenI(iterator* entry, bool shared) override;
  using rio_dir_delegate::OpenIO;
  rio_file* OpenIO(const unsigned short* name, bool shared) override;
  rio_file* OpenIO(iterator* entry, bool shared) override;
  rio_file* Create(const unsigned short* name, bool shared, const file_access_internals* access) override;
  iterator* GetIterator() override;
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetSelfIterator() override;

  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type kind,
                     const file_access_internals* access) override;
  void CreateHardLink(const unsigned short* name, const unsigned short* existing) override;
  void Rename(const unsigned short* from, const unsigned short* to) override;
  void SetDOSAttributes(const unsigned short* name, unsigned int attributes) override;

  void GetDriveSize(long long& total, long long& free, long long& available) override;

  void IOCTL(ioctl_argument& request) override;

  const std::shared_ptr<MountStandinVolume>& Volume() const { return m_volume; }

 private:
  static const unsigned short* u16Empty();
  rio_dir* Wrap(rio_dir* dir);
  // The folder's own path, ending in "/".
  std::string Folder();
  bool Unreadable(const std::string& name);
  bool Refused(const std::string& name);
  rio_file* WrapFile(rio_file* file, const std::string& name);
  static std::string EntryName(iterator* entry);
  static iterator* Unwrap(iterator* entry);
  iterator* WrapIterator(iterator* it, bool self);

  std::shared_ptr<MountStandinVolume> m_volume;
  bool m_root;
};

class MountStandin : public MountFileSystemFunction {
 public:
  MountStandin();
  ~MountStandin() override;

  std::shared_ptr<MountStandinVolume> Add(unsigned int partitionId, MountStandinVolume::Kind kind,
                                          const std::string& path);

  // The next `count` mounts answer null.
  void FailNextMounts(int count) { m_failures = count; }
  // Mount calls, failed ones included, and the ids they named.
  int MountCalls() const { return m_calls; }
  unsigned int LastMountedId() const { return m_lastId; }

  rio_dir* Mount(unsigned int partitionId, unsigned int mode) override;

 private:
  MountFileSystemFunction* m_previous;
  std::map<unsigned int, std::shared_ptr<MountStandinVolume>> m_volumes;
  int m_failures = 0;
  int m_calls = 0;
  unsigned int m_lastId = 0;
};

// The system's native mounts for tests: temporary mount points live under
// a prefix of the test's choosing, and "mounting" a device opens the local
// directory the test gave for it. Installed for its lifetime.
class NativeMountStandin : public UnixNativeMount {
 public:
  // `prefix`: the text every temporary mount point starts with.
  explicit NativeMountStandin(std::string prefix);
  ~NativeMountStandin() override;
  NativeMountStandin(const NativeMountStandin&) = delete;
  NativeMountStandin& operator=(const NativeMountStandin&) = delete;

  void AddDevice(const std::string& device, const std::string& directory) { m_devices[device] = directory; }
  const std::string& Prefix() const { return m_prefix; }
  const std::vector<std::string>& Mounts() const { return m_mounts; }

  bool IsTemporaryMountPointImpl(const unsigned short* path) const override;
  rio_dir* MountImpl(const std::string& device, bool) override;

 private:
  std::string m_prefix;
  UnixNativeMount* m_previous;
  std::map<std::string, std::string> m_devices;
  std::vector<std::string> m_mounts;
};

}  // namespace Testing
