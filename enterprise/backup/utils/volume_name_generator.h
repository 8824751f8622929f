#pragma once

// The names of an archive's volume files. Volume 0 is the base name, volume
// n (n >= 2) the base name with n before its extension: the second volume of
// arch.kaf is arch2.kaf.
//
// The base name is found from a volume's own name only with the volume's
// number: a name ending in digits is not by itself a later volume (vm1.kaf
// may be the first volume of an archive whose second is vm12.kaf), so only
// the number the volume header carries is ever stripped.

#include <memory>

#include "backup/archive_name.h"
#include "common/uri/uri.h"
#include "file/file.h"

namespace Backup::Utils {

class VolumeNameGenerator {
 public:
  // `name` is the base name itself.
  explicit VolumeNameGenerator(const Common::WString& name);
  // `name` is volume `volumeNumber` of its archive; volumes 0 and 1 are the
  // base name.
  VolumeNameGenerator(const Common::WString& name, unsigned int volumeNumber);
  // The number comes from the header of the volume `name` in `dir`. A first
  // volume whose name ends in 1 is taken for name-without-1 only when `dir`
  // holds that archive's second volume under the shorter name. A file
  // without a readable header is the base name itself.
  VolumeNameGenerator(ri_dir& dir, const Common::WString& name);
  virtual ~VolumeNameGenerator();
  VolumeNameGenerator(const VolumeNameGenerator&) = delete;
  VolumeNameGenerator& operator=(const VolumeNameGenerator&) = delete;

  // The file name of volume `number` (0: the base name).
  Common::WString GetName(unsigned int number);

 private:
  std::unique_ptr<backupmedia::ArchiveNameGenerator> m_names;
};

}  // namespace Backup::Utils
