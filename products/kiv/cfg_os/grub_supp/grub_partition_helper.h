#pragma once

// Files of the partition GRUB boots from, by GRUB's paths. Paths resolve
// inside the partition only: ".." stops at its root, an absolute link
// target starts at its root, and at most kMaxSymlinks links are followed
// per path (more, or a cycle, finds nothing). Lookups open files for
// reading only.

#include <memory>
#include <string>

#include "common/text.h"
#include "file/file.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"

namespace kiv {

constexpr unsigned int kMaxSymlinks = 40;

class GrubPartitionHelper {
 public:
  explicit GrubPartitionHelper(partition_info* partition) : m_partition(partition) {}
  GrubPartitionHelper(const GrubPartitionHelper&) = delete;
  GrubPartitionHelper& operator=(const GrubPartitionHelper&) = delete;
  ~GrubPartitionHelper();

  // The partition's number (order 0) minus 1.
  int GetIndex() const;
  // The absolute disk sector under byte `offset` of the file. Throws.
  unsigned long long GetFileSectorOnDisk(ri_file& file, long long offset) const;
  // The partition's one location, or {0, 0} when it has none or several.
  DiskHelper::Chunk GetWholePartition() const;
  // Mounts the root on first use. Throws 0x600000 when it cannot.
  void MountRoot() const;
  // Null when the path names no readable file (or the mount failed).
  std::unique_ptr<ri_file> GetFile(const std::string& path) const;
  // The same file opened for reading and writing: only the stage writer
  // uses it, to rewrite a stage in place.
  std::unique_ptr<rio_file> GetFileForWriting(const std::string& path) const;
  // The first of grub/, grub2/, boot/, boot/grub/, boot/grub2/ and the root
  // that holds the name; `found` is left alone when none does.
  std::unique_ptr<ri_file> FindFile(const std::string& name, std::string& found) const;
  // The first of the configuration paths that exists.
  std::unique_ptr<ri_file> GetGrubConfig(std::string& path) const;

 private:
  partition_info* m_partition;
  mutable std::unique_ptr<rio_dir> m_root;
};

// Tries the 14 configuration paths in order; `path` is left alone when none
// opens.
bool FindGrubConfig(i_dir& dir, Common::WString& path);
// The text after the last ')' when the path holds '(' and ')'.
std::string RemoveGrubDevice(const std::string& path);
// "(hd<disk>,<partition>)", the numbers as given.
std::string MakeGrubDevice(unsigned int disk, unsigned int partition);

// The file the path names below `root`, links followed inside `root`.
// Exposed for its tests; `current` is where a relative path starts.
std::unique_ptr<ri_file> ResolveSymlink(rio_dir* root, rio_dir* current, const Common::WString& path);

}  // namespace kiv
