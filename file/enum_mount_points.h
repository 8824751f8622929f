#pragma once

// The mount points of the running system, each with a kind that tells a
// local device, a network file system or anything else (the file backup
// treats network and pseudo file systems apart), and the names of the files
// open on a snapshotted volume as the host's snapshot reports them.

#include <list>
#include <memory>
#include <set>
#include <string>

#include "common/error.h"
#include "common/text.h"

class MountPointEnumerator {
 public:
  enum Kind : int {
    kLocalDevice = 0,  // a block device is mounted there
    kNetwork = 1,
    kOther = 2,  // pseudo file systems, sources that are no block device, the engine's own devices
  };
  struct MountPointInfo {
    Common::WString path;
    int kind = kOther;
  };

  virtual ~MountPointEnumerator();
  // Moves to the first entry, then on; true while standing on one.
  virtual bool Next() = 0;
  // The entry it stands on; throws 0x4001F before the first Next and past
  // the end.
  virtual const MountPointInfo* GetMountPoint() = 0;
  virtual void Reset() = 0;
};

class MountPointEnumeratorImpl : public MountPointEnumerator, public std::list<MountPointEnumerator::MountPointInfo> {
 public:
  MountPointEnumeratorImpl() = default;
  bool Next() override;
  const MountPointInfo* GetMountPoint() override;
  void Reset() override;

  // Sorts by path (UTF-16 units as numbers, a path before those it begins)
  // and keeps the first line of each directory.
  void SortAndMerge();

 private:
  iterator m_current;
  bool m_beforeFirst = true;
};

// The mount table of this process ("/proc/self/mountinfo", or a table file
// of that layout), in path order, positioned before the first entry. Throws
// 0x40007 with the system's error number when the table cannot be read.
std::unique_ptr<MountPointEnumerator> EnumerateMountPoints();
std::unique_ptr<MountPointEnumerator> EnumerateMountPoints(const std::string& table);

// True for the network file systems: "nfs", "nfs4", "cifs", "smb3",
// "smbfs".
bool IsRemoteFs(const char* type);

// What the open-file buffer of a snapshot may hold; the buffer carries no
// length, so the parse stops at these bounds, keeping the names read.
constexpr unsigned int kOpenFileRecordLimit = 65536;
constexpr unsigned int kOpenFileNameLimit = 32768;  // units of one name

// Adds the names of a host's open-file buffer: 32-bit units in host order,
// a record count, then per record one unit the host keeps for itself, its
// names (each ended by a unit whose low byte is zero; the low 16 bits of the
// others are its UTF-16 units) and an empty name.
void ReadOpenFileNames(const unsigned short* buffer, std::set<Common::WString>& names);

// Asks a snapshot volume (anything with GetOpenFileNames(unsigned short*&))
// for the names of its open files: the volume's error, or success.
template <class Volume>
Common::Error GetVolumeOpenFiles(Volume* volume, std::set<Common::WString>* names) {
  unsigned short* buffer = nullptr;
  const Common::Error error = volume->GetOpenFileNames(buffer);
  std::unique_ptr<unsigned short[]> owned(buffer);
  if (error.GetCode() != 0) return error;
  if (owned && names) ReadOpenFileNames(owned.get(), *names);
  return Common::Error();
}
