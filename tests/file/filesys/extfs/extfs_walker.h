#pragma once

// A small driver-side walker for the ext tests: lists a mounted volume
// through its directory, iterator and file objects (the framework's own
// path layer is not involved), and reads or writes one file by path.

#include <string>
#include <vector>

#include "file/filesys/extfs/extfs_driver.h"

namespace ExtfsDriverTest {

struct WalkEntry {
  std::string path;  // "/dir/name"
  unsigned long long inode = 0;  // inode number, as debugfs prints it
  file_type type = FILE_TYPE_REGULAR;
  long long size = 0;
  long long sizeOnDisk = 0;
  unsigned int permissions = 0;
  unsigned int uid = 0;
  unsigned int gid = 0;
  unsigned int links = 0;
  unsigned int major = 0;
  unsigned int minor = 0;
  long long modification = 0;
  long long statusChange = 0;
  long long access = 0;
  long long creation = 0;
  std::string target;
  bool hidden = false;
};

// Every entry below the root, parents before children (a stack, no
// recursion), each directory's entries in on-disk order.
std::vector<WalkEntry> Walk(extfs::ExtfsDriver& driver);
// The directory id of a path ("/" or "/a/b").
unsigned int DirectoryId(extfs::ExtfsDriver& driver, const std::string& path);
// The whole file through the driver's file object.
std::string ReadFile(extfs::ExtfsDriver& driver, const std::string& path);
// Opens the file at `path`; the caller deletes the object.
FileSystemDriver::FileObject* OpenFile(extfs::ExtfsDriver& driver, const std::string& path);
FileSystemDriver::ustring Wide(const std::string& s);

}  // namespace ExtfsDriverTest
