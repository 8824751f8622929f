#include "enterprise/backup/utils/volume_name_generator.h"

#include "backup/volume_info.h"

namespace Backup::Utils {

namespace volume_name_generator_cpp { namespace {

// Whether `dir` holds volume `number` of archive `archiveId` under `name`.
bool HoldsVolume(ri_dir& dir, const unsigned short* name, unsigned long long archiveId, unsigned int number) {
  if (!name) return false;
  ArchiveVolumeInfo info;
  const bool found = GetArchiveVolumeInfo(&dir, name, info).IsSuccess();
  dir.ClearError();
  return found && info.archiveId == archiveId && info.volumeNumber == number;
}

} }  // namespace volume_name_generator_cpp

VolumeNameGenerator::VolumeNameGenerator(const Common::WString& name)
    : m_names(std::make_unique<backupmedia::ArchiveNameGenerator>(name.c_str())) {}

VolumeNameGenerator::VolumeNameGenerator(const Common::WString& name, unsigned int volumeNumber)
    : VolumeNameGenerator(name) {
  if (volumeNumber < 2) return;
  backupmedia::ArchiveNameGenerator stripped(name.c_str());
  if (stripped.StripOutIndex(volumeNumber, nullptr)) m_names->SetBaseName(stripped.GetName(0));
}

VolumeNameGenerator::VolumeNameGenerator(ri_dir& dir, const Common::WString& name) : VolumeNameGenerator(name) {
  ArchiveVolumeInfo info;
  const bool found = GetArchiveVolumeInfo(&dir, name.c_str(), info).IsSuccess();
  dir.ClearError();
  if (!found) return;
  if (info.volumeNumber >= 2) {
    VolumeNameGenerator byNumber(name, info.volumeNumber);
    m_names->SetBaseName(byNumber.GetName(0).c_str());
    return;
  }
  backupmedia::ArchiveNameGenerator stripped(name.c_str());
  if (!stripped.StripOutIndex(1, &dir)) return;
  if (volume_name_generator_cpp::HoldsVolume(dir, stripped.GetName(2), info.archiveId, 2) &&
      !volume_name_generator_cpp::HoldsVolume(dir, m_names->GetName(2), info.archiveId, 2))
    m_names->SetBaseName(stripped.GetName(0));
}

VolumeNameGenerator::~VolumeNameGenerator() = default;

Common::WString VolumeNameGenerator::GetName(unsigned int number) {
  const unsigned short* name = m_names->GetName(number);
  return name ? Common::WString(name) : Common::WString();
}

}  // namespace Backup::Utils
