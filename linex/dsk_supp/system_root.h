#pragma once

// Where the local machine's fixed files are looked for. Every path of the
// kernel's and the distribution's own (/proc, /sys, /dev, /etc, /var, /boot)
// is read through SystemPath, so that a test can stand up a machine of its
// own in a folder; outside tests the root is "/" and paths are unchanged.

#include <string>

namespace dsk_supp {

// Tests only: the folder that stands for "/" ("" or "/" restores the real
// root). Not synchronised: set it before the device code runs. A new root
// also forgets what the device names learnt of the old one.
void SetSystemRoot(const std::string& root);
const std::string& GetSystemRoot();

// `path` (absolute, such as "/proc/devices") under the system root.
std::string SystemPath(const std::string& path);

// The kernel's partition list: the file KESTROM_PROC_PARTITIONS_LOCATION
// names when it is set (the host library points it at "/dev/null"), else
// "/proc/partitions" under the system root.
std::string PartitionListPath();

// The device number ("major:minor") a sysfs "dev" attribute at `path` (a
// path as it stands, not under the system root) holds; false when it cannot
// be read as one.
bool ReadSysfsDeviceNumber(const std::string& path, unsigned int& major, unsigned int& minor);

// The whole disk that sysfs, under the system root, names as the parent of
// partition `major`:`minor` ("/sys/dev/block/M:m" links to
// ".../<disk>/<partition>", whose "partition" file marks it one). False
// when sysfs does not say the device is a partition or names no disk.
bool SysfsParentDisk(unsigned int major, unsigned int minor, unsigned int& diskMajor, unsigned int& diskMinor);

}  // namespace dsk_supp
