#include <cstring>
#include <memory>
#include <string>

#include "common/endian.h"
#include "common/error.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_objects.h"
#include "file/identifier.h"

namespace hfsplus {

namespace hfsplus_iterator_cpp { namespace {

[[noreturn]] void ThrowEof(unsigned long long location) {
  throw Common::Error(location, File::kEof, TEXT_FILE_EOF);
}

constexpr std::uint16_t kInvisible = 0x4000;

unsigned int ModeTypeOf(const tHFSPlusCatalogFile& record) { return record.permissions.fileMode.Get() & 0xF000u; }

tHFSPlusCatalogFile CopyOf(const unsigned char* record) {
  tHFSPlusCatalogFile copy{};
  const std::size_t bytes =
      Common::LoadBE16(record) == kFolderRecord ? CatalogFile::kFolderRecordBytes : CatalogFile::kFileRecordBytes;
  std::memcpy(&copy, record, bytes);
  return copy;
}

} }  // namespace hfsplus_iterator_cpp

HFSPlusIteratorObject::HFSPlusIteratorObject(HFSPlusDriver* driver, HFSPlusDirectoryObject* directory)
    : m_driver(driver),
      m_directory(directory),
      m_content(&driver->Metadata(), directory->FolderID()),
      m_cursor(m_content.Begin()) {
  if (m_cursor.AtEnd()) return;
  m_cursor.FileName().ConvertToPosixName(m_name);
  if (HFSPlusString::IsHiddenSystemName(m_name, m_directory->FolderID())) Next();
}

HFSPlusIteratorObject::HFSPlusIteratorObject(HFSPlusDriver* driver, HFSPlusDirectoryObject* directory,
                                             const HostString& name)
    : m_driver(driver),
      m_directory(directory),
      m_content(&driver->Metadata(), directory->FolderID()),
      m_cursor(m_content.GetFor(name)),
      m_name(name) {}

bool HFSPlusIteratorObject::SkipHidden() {
  do {
    m_cursor++;
    m_target.clear();
    m_name.clear();
    if (m_cursor.AtEnd()) return false;
    m_cursor.FileName().ConvertToPosixName(m_name);
  } while (HFSPlusString::IsHiddenSystemName(m_name, m_directory->FolderID()));
  return true;
}

bool HFSPlusIteratorObject::Next() {
  if (m_cursor.AtEnd()) return false;
  return SkipHidden();
}

tHFSPlusCatalogFile HFSPlusIteratorObject::Own() {
  if (m_cursor.AtEnd()) hfsplus_iterator_cpp::ThrowEof(COMMON_LOCATION);
  return hfsplus_iterator_cpp::CopyOf(m_cursor.Record());
}

tHFSPlusCatalogFile HFSPlusIteratorObject::Resolved() {
  tHFSPlusCatalogFile own = Own();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&own);
  if (!CatalogFile::IsHardlink(bytes)) return own;
  return hfsplus_iterator_cpp::CopyOf(m_driver->Catalog().FindIndirectNodeFileFor(own.fileID.Get()));
}

the_identifier* HFSPlusIteratorObject::GetIdentifier() {
  const unsigned short* name = FileName();
  return new the_identifier(name, nullptr, 0);
}

const unsigned short* HFSPlusIteratorObject::FileName() {
  if (m_cursor.AtEnd()) hfsplus_iterator_cpp::ThrowEof(COMMON_LOCATION);
  if (m_name.empty()) hfsplus_iterator_cpp::ThrowEof(COMMON_LOCATION);
  return m_name.c_str();
}

long long HFSPlusIteratorObject::Size() {
  const tHFSPlusCatalogFile record = Resolved();
  if (record.recordType.Get() != kFileRecord) return 0;
  return static_cast<long long>(record.dataFork.logicalSize.Get());
}

long long HFSPlusIteratorObject::SizeOnDisk() {
  const tHFSPlusCatalogFile record = Resolved();
  if (record.recordType.Get() != kFileRecord) return 0;
  return static_cast<long long>(static_cast<unsigned long long>(record.dataFork.totalBlocks.Get()) *
                                m_driver->VolumeHeader().blockSize.Get());
}

file_type HFSPlusIteratorObject::FileType() {
  const tHFSPlusCatalogFile record = Own();
  switch (hfsplus_iterator_cpp::ModeTypeOf(record)) {
    case 0x1000:
      return FILE_TYPE_FIFO;
    case 0x2000:
      return FILE_TYPE_CHAR_DEVICE;
    case 0x4000:
      return FILE_TYPE_DIRECTORY;
    case 0x6000:
      return FILE_TYPE_BLOCK_DEVICE;
    case 0xA000:
      return FILE_TYPE_SYMLINK;
    case 0xC000:
      return FILE_TYPE_SOCKET;
    case 0:
      return record.recordType.Get() == kFolderRecord ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
    default:
      return FILE_TYPE_REGULAR;
  }
}

long long HFSPlusIteratorObject::ModificationTime() { return HFSPlusDates::GMT(Resolved().contentModDate.Get()); }
long long HFSPlusIteratorObject::StatusChangeTime() { return HFSPlusDates::GMT(Resolved().attributeModDate.Get()); }
long long HFSPlusIteratorObject::CreationTime() { return HFSPlusDates::GMT(Resolved().createDate.Get()); }
long long HFSPlusIteratorObject::AccessTime() { return HFSPlusDates::GMT(Resolved().accessDate.Get()); }

bool HFSPlusIteratorObject::IsHidden() {
  const tHFSPlusCatalogFile record = Resolved();
  if (!m_name.empty() && m_name[0] == u'.') return true;
  // The Finder flags sit at the same offset in folder and file records.
  return (record.fdFlags.Get() & hfsplus_iterator_cpp::kInvisible) != 0;
}

unsigned long long HFSPlusIteratorObject::InodeId() { return Own().fileID.Get(); }

unsigned long long HFSPlusIteratorObject::StartSector() {
  const tHFSPlusCatalogFile record = Resolved();
  if (record.recordType.Get() != kFileRecord) return 0;
  const std::uint32_t start = record.dataFork.extents.extent[0].startBlock.Get();
  return start == 0 ? 0 : m_driver->BlockToSector(start);
}

unsigned int HFSPlusIteratorObject::UnixPermissions() { return Resolved().permissions.fileMode.Get(); }

unsigned int HFSPlusIteratorObject::GetRawSecurity(void*& data) {
  data = nullptr;
  const tHFSPlusCatalogFile record = Resolved();
  m_security = std::make_unique<unsigned char[]>(sizeof(tHFSPlusBSDInfo));
  std::memcpy(m_security.get(), &record.permissions, sizeof(tHFSPlusBSDInfo));
  data = m_security.get();
  return sizeof(tHFSPlusBSDInfo);
}

unsigned int HFSPlusIteratorObject::HardLinkCount() {
  const tHFSPlusCatalogFile own = Own();
  if (!CatalogFile::IsHardlink(reinterpret_cast<const unsigned char*>(&own))) return 1;
  const unsigned int count = Resolved().permissions.special.Get();
  if (count == 0) ThrowCorrupted(COMMON_LOCATION, "CNID", own.fileID.Get(), "a hard link's indirect node with no links");
  return count;
}

unsigned int HFSPlusIteratorObject::OwnerID() { return Resolved().permissions.ownerID.Get(); }
unsigned int HFSPlusIteratorObject::GroupID() { return Resolved().permissions.groupID.Get(); }

unsigned int HFSPlusIteratorObject::DeviceMajor() {
  const tHFSPlusCatalogFile record = Own();
  if (!CatalogFile::IsDeviceNode(reinterpret_cast<const unsigned char*>(&record))) ThrowUnsupported(COMMON_LOCATION);
  return record.permissions.special.Get() >> 16;
}

unsigned int HFSPlusIteratorObject::DeviceMinor() {
  const tHFSPlusCatalogFile record = Own();
  if (!CatalogFile::IsDeviceNode(reinterpret_cast<const unsigned char*>(&record))) ThrowUnsupported(COMMON_LOCATION);
  return record.permissions.special.Get() & 0xFFFFu;
}

const unsigned short* HFSPlusIteratorObject::SymbolicLinkTarget() {
  const tHFSPlusCatalogFile record = Own();
  if (!CatalogFile::IsSymlink(reinterpret_cast<const unsigned char*>(&record))) ThrowUnsupported(COMMON_LOCATION);
  HFSPlusFileObject* open = m_directory->FindOpen(record.fileID.Get());
  std::unique_ptr<HFSPlusFileObject> opened;
  if (open == nullptr) {
    opened.reset(m_directory->Open(reinterpret_cast<const unsigned char*>(&record)));
    open = opened.get();
  }
  const long long size = open->Size();
  if (size <= 0 || size > 0x100000) ThrowCorrupted(COMMON_LOCATION, "CNID", record.fileID.Get(), "a symbolic link target of %lld bytes", size);
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  unsigned long done = 0;
  open->Read(bytes.data(), 0, static_cast<unsigned long>(size), done);
  if (done < static_cast<unsigned long>(size)) ThrowCorrupted(COMMON_LOCATION, "CNID", record.fileID.Get(), "%lu of its %lld target bytes read", done, size);
  bytes.resize(std::strlen(bytes.c_str()));
  m_target.clear();
  if (!Common::ConvertFromUtf8(m_target, bytes.data(), bytes.size())) ThrowCorrupted(COMMON_LOCATION, "CNID", record.fileID.Get(), "a symbolic link target that is no UTF-8");
  return m_target.c_str();
}

}  // namespace hfsplus
