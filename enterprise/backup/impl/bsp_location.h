#pragma once

// A location whose archives live behind a place instead of in a folder:
// the location never lists, names or deletes files itself, and every read
// or write goes through the place with the archive's name. A slice is read
// by asking the place for it through the place parameter "slice_index".

#include <memory>

#include "enterprise/backup/impl/location_impl.h"

namespace Backup::Impl {

class BspLocation : public LocationBase {
 public:
  explicit BspLocation(std::shared_ptr<Places::Place> place);
  ~BspLocation() override;

  void CheckForAvailability() const override;
  Common::WString GetArchivePath(const Common::WString& name) override;
  Common::WString GenerateArchivePath(ArchiveType type, const Common::WString& baseName, bool addDate) override;
  Common::WString GenerateArchiveName(ArchiveType type, const Common::WString& baseName, bool addDate) override;
  std::unique_ptr<ArchiveData> CreateArchiveData(ArchiveType type, const Common::WString& name,
                                                 bool generateName) override;
  std::unique_ptr<ArchiveData> CreateArchiveData(const Common::WString& name) override;
  std::unique_ptr<ArchiveData> OpenArchiveData(const Common::WString& name) override;
  // None: the place alone knows its archives.
  std::unique_ptr<ArchiveDataEnumerator> EnumArchiveData() const override;

 protected:
  void DeleteArchiveVolumes(rio_dir& root) override;
};

}  // namespace Backup::Impl
