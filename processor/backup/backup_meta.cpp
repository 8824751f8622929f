// The backup operation's records of itself: the meta text a sector image
// stores with its point in time, the additional information a file archive
// stores, and the machine and product descriptions that fill them.

#include <set>

#include "da_api/da_property.h"
#include "processor/backup/backup.h"
#include "processor/backup/image_stream.h"
#include "processor/backup/meta_info.h"
#include "processor/backup/os_detection.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/disk.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/partition.h"
#include "resizer/backup/builder_base.h"

namespace DaProcessor {

namespace backup_meta_cpp { namespace {

constexpr const char16_t kProductInfoKey[] = u"product_info";

Common::WString ProductInfoKey() { return Common::WString(reinterpret_cast<const unsigned short*>(kProductInfoKey)); }

// The disk-administration ids of the sources' partitions: a disk stands
// for every partition on it.
std::set<unsigned long long> SourcePartitionIds(const std::vector<Processor::AutoRef<Holder>>& holders) {
  std::set<unsigned long long> ids;
  for (const Processor::AutoRef<Holder>& holder : holders) {
    if (!holder) continue;
    if (const Processor::AutoRef<Disk> disk = Processor::InterfaceCast<Disk>(holder.get())) {
      if (!disk->MakeCurrent() || DaGet(prop_disk_unsup) != 0) continue;
      DaSet(prop_holder, 0);
      for (;;) {
        DaSet(prop_next_disk, 0);
        if (DaGet(prop_holder) == 0) break;
        if (const unsigned long long id = DaGet(prop_id); id != 0) ids.insert(id);
      }
    } else if (const Processor::AutoRef<Partition> partition = Processor::InterfaceCast<Partition>(holder.get())) {
      ids.insert(static_cast<unsigned long long>(static_cast<unsigned int>(partition->GetId())));
    }
  }
  return ids;
}

} }  // namespace backup_meta_cpp

bool Backup::ExportMetaInformation(Processor::String& text) const {
  return DaProcessor::ExportMetaInformation(m_metaText, text);
}

bool Backup::ImportMetaInformation(const Processor::String& text) {
  return DaProcessor::ImportMetaInformation(m_metaText, text);
}

std::unique_ptr<xml_parser::tag> Backup::GetMetaInformation(const std::string& name) const {
  return GetMetaInformationTag(m_metaText, name);
}

void Backup::SetMetaInformation(const xml_parser::tag& element) { DaProcessor::SetMetaInformation(m_metaText, element); }

void Backup::_ReadMetaInformation(xml_parser& document) const { ReadMetaInformation(m_metaText, document); }

void Backup::_WriteMetaInformation(const xml_parser& document) { m_metaText = WriteMetaInformation(document); }

void Backup::_SetMetaInformation(::BackupImageBuilder* builder) const {
  if (!builder) return;
  // The meta text describes the backup; a builder that cannot keep it
  // still writes the image.
  (void)builder->SetMetaInformation(m_metaText.c_str());
}

void Backup::UpdateMetaInformation() {
  if (::BackupImageBuilder* builder = GetBuilder()) _SetMetaInformation(builder);
}

void Backup::AddFileBackupAdditionalInfo(const Processor::String& key, const Processor::String& value) {
  m_additionalInfo[key.ToWString()] = value.ToWString();
}

bool Backup::GetProductInfo(Processor::String& text) const {
  const auto found = m_additionalInfo.find(backup_meta_cpp::ProductInfoKey());
  if (found == m_additionalInfo.end()) return false;
  text = Processor::String(found->second);
  return true;
}

void Backup::CollectProductInfo() {
  if (GetArchiveType() == kFileArchive) {
    m_additionalInfo[backup_meta_cpp::ProductInfoKey()] = GetProductInfoForFileBackup().ToWString();
    return;
  }
  const std::unique_ptr<xml_parser::tag> product = Serialize(DaProcessor::GetProductInfo());
  SetMetaInformation(*product);
}

void Backup::CollectSystemInfo() {
  if (m_holders.empty() || GetArchiveType() == kFileArchive) return;
  CurrentSection section;
  const std::set<unsigned long long> ids = backup_meta_cpp::SourcePartitionIds(m_holders);
  CollectedMachineInfo info;
  // A record brought in earlier (an imported meta text) keeps what the
  // detection cannot know: the host name, the security id, the label and
  // the service pack.
  if (const std::unique_ptr<xml_parser::tag> known = GetMetaInformation("machineinfo"))
    (void)ReadMachineInfo(known.get(), info);
  const auto finder = InstalledOsDetection().findSystem;
  DetectedSystem system;
  const bool found = finder != nullptr && finder(ids, system);
  if (!found) return;
  info.osType = system.osType;
  info.architecture = system.architecture;
  if (system.versionKnown) {
    info.versionMajor = system.versionMajor;
    info.versionMinor = system.versionMinor;
  }
  info.serverPlatform = system.serverPlatform;
  const std::unique_ptr<xml_parser::tag> machine = WriteMachineInfo(info);
  SetMetaInformation(*machine);
}

}  // namespace DaProcessor
