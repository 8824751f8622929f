#pragma once

// The MountedDevices key of an offline Windows installation: which drive
// letter and which volume name that installation gives each volume. Read
// once from the SYSTEM hive (copies only; the hive may be closed after
// Read), then asked for the path under which the installation sees a
// partition, and for the partition that holds one of its paths.
//
// Lookup modes: 0 the first entry of either name form, 1 prefer a drive
// letter, 2 prefer a volume name. A preference is no filter: when only the
// other form carries the data, that entry is the answer.

#include <list>
#include <memory>
#include <string>
#include <utility>

#include "fdisk/ver2c/registry_raw.h"
#include "products/kiv/kiv_da/kiv_da.h"

class i_dir;

namespace kiv {

class MountedDevices {
 public:
  using Entry = std::pair<wstring, std::string>;  // value name, data bytes
  using List = std::list<Entry>;

  // Appends the binary values of "MountedDevices" below the SYSTEM hive's
  // root. A value whose data is not bytes is passed over with a trace, so
  // one bad value does not end the reading. False when the key does not
  // open or gives nothing.
  bool Read(Fdisk::RegKey* systemRoot);

  // The first entry from `from` on whose name equals `name` apart from case.
  List::const_iterator FindVolumeByName(const wstring& name, List::const_iterator from) const;
  // The entry whose data equals `value` byte for byte, as `mode` prefers.
  List::const_iterator FindVolumeByValue(const std::string& value, List::const_iterator from, unsigned mode) const;
  // The drive path ("C:\") or volume path ("\\?\Volume{…}\") of an entry;
  // empty for an entry of neither form.
  static wstring GetRootDirName(const Entry& entry, unsigned mode);

  const List& Entries() const { return m_entries; }

 protected:
  List m_entries;
};

class MountedDevicesEx : public MountedDevices {
 public:
  List::const_iterator FindMbrVolume(unsigned signature, unsigned long long byteOffset, unsigned mode) const;
  List::const_iterator FindVolumeByGuid(const GUID& guid, unsigned mode) const;
  // The path the installation gives the partition. On GPT and dynamic
  // disks a partition no value names still gets its volume path; callers
  // that need to know whether an entry was found ask `found`.
  wstring GetVolumeDirName(const partition_info* partition, unsigned mode, bool* found = nullptr) const;
  // The partition of `computer` on which `directory` (a path of the
  // installation) lies; null when none. Offsets are divided by the sector
  // size of the disk found.
  std::unique_ptr<partition_info> GetPartitionByDir(const computer_info* computer, i_dir* directory) const;
  // `path` (relative to `directory`) as the installation names it; empty
  // when it cannot be told. The flag has no effect.
  wstring GetFullFileName(const computer_info* computer, i_dir* directory, const wstring& path, bool flag,
                          unsigned mode) const;
};

}  // namespace kiv
