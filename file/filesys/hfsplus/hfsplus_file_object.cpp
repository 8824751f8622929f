#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_backup.h"
#include "file/filesys/hfsplus/hfsplus_objects.h"

namespace hfsplus {

HFSPlusFileReference::HFSPlusFileReference(HFSPlusFileObject* object) : m_object(object) { m_object->AddRef(); }

HFSPlusFileReference::~HFSPlusFileReference() {
  if (m_object->DecRef() == 0) delete m_object;
}

HFSPlusFileObject::HFSPlusFileObject(HFSPlusDriver* driver, HFSPlusAbstractDirectoryObject* directory,
                                     std::uint32_t id)
    : FileSystemDriver::FileObject(directory), m_id(id), m_driver(driver), m_directory(directory) {
  const unsigned char* record = driver->Catalog().FindByFileID(id);
  if (Common::LoadBE16(record) != kFileRecord)
    throw Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR);
  m_hardlink = CatalogFile::IsHardlink(record);
  if (m_hardlink) {
    HFSPlusDirectoryObject& privateData = HFSPlusDirectoryObject::PrivateDataDirectoryRef(*driver);
    m_reference = std::make_unique<HFSPlusFileReference>(privateData.OpenIndirectNodeFile(id));
  } else {
    m_content = std::make_unique<FileContent>(driver, record);
  }
}

// Only what is still pending is written here: the last handle's close has
// run Flush already and handed its error to the closer.
HFSPlusFileObject::~HFSPlusFileObject() {
  try {
    if (m_content) m_content->Flush();
  } catch (const Common::Error& error) {
    Common::EventField fields[3] = {
        {"partition_id", Common::LongULongVariant(m_driver->PartitionId())},
        {"file_id", Common::LongULongVariant(m_id)},
        {"error", Common::ErrorVariant(error)},
    };
    Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(File::kWriteError),
                  TEXT_FILE_WRITE_ERROR, fields, 3);
    Common::CleanEventVariant(fields[2].value);
  }
  if (m_directory != nullptr) m_directory->MarkFileAsClosedBy(m_id);
  m_reference.reset();
  m_content.reset();
}

HFSPlusFileObject& HFSPlusFileObject::Target() { return m_hardlink ? *m_reference->Get() : *this; }

FileContent& HFSPlusFileObject::Content() {
  HFSPlusFileObject& target = Target();
  if (!target.m_content) ThrowCorrupted(COMMON_LOCATION, "file object", File::kSingle, "no content");
  return *target.m_content;
}

long long HFSPlusFileObject::Size() { return static_cast<long long>(Content().Size()); }
unsigned long long HFSPlusFileObject::GetSector(long long offset) { return Content().GetSector(offset); }
void HFSPlusFileObject::Read(void* buffer, long long offset, unsigned long size, unsigned long& done) {
  Content().Read(buffer, offset, size, done);
}
void HFSPlusFileObject::Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) {
  Content().Write(buffer, offset, size, done);
}
void HFSPlusFileObject::Truncate(long long size) { Content().Truncate(size); }
void HFSPlusFileObject::SetTime(long long modification, long long creation, long long access) {
  Content().SetTime(modification, creation, access);
}
void HFSPlusFileObject::SetRawSecurity(const void* data, unsigned int length) {
  Content().SetRawSecurity(data, length);
}
void HFSPlusFileObject::SetUnixPermissions(unsigned int mode) { Content().SetUnixPermissions(mode); }
void HFSPlusFileObject::SetUnixOwner(unsigned int owner, unsigned int group) {
  Content().SetUnixOwner(owner, group);
}
void HFSPlusFileObject::Flush() { Content().Flush(); }
unsigned char* HFSPlusFileObject::GetAllocationMap(long long offset, long long length) {
  return Content().GetAllocationMap(offset, length);
}

// Pending writes first, so the backup reads the current record and extents;
// a hard link's own id leads the factory to its iNode file.
FileSystemDriver::BackupObject* HFSPlusFileObject::Backup(unsigned int flags) {
  Flush();
  return HFSPlusBackupObjectFactory(m_driver).Create(m_id, flags);
}

}  // namespace hfsplus

namespace hfsplus {

void HFSPlusFileObject::BecomeLink(std::uint32_t linkId) {
  if (m_hardlink) ThrowCorrupted(COMMON_LOCATION, "CNID", linkId, "a link made of a link");
  const std::uint32_t oldId = m_id;
  auto* reference = new HFSPlusFileReference(
      HFSPlusDirectoryObject::PrivateDataDirectoryRef(*m_driver).OpenIndirectNodeFile(linkId));
  m_reference.reset(reference);
  m_content.reset();
  m_hardlink = true;
  m_id = linkId;
  if (m_directory != nullptr) {
    m_directory->MarkFileAsClosedBy(oldId);
    if (auto* directory = dynamic_cast<HFSPlusDirectoryObject*>(m_directory)) directory->Register(this);
  }
}

}  // namespace hfsplus
