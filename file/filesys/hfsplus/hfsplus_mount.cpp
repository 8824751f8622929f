// Mounting an HFS+ or HFSX volume, the driver's volume-level answers, its
// flush and its teardown, and the probe that the mount layer asks.

#include <memory>

#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_allocation.h"
#include "file/filesys/hfsplus/hfsplus_btree_file.h"
#include "file/filesys/hfsplus/hfsplus_catalog.h"
#include "file/filesys/hfsplus/hfsplus_journal.h"
#include "file/filesys/hfsplus/hfsplus_objects.h"
#include "file/filesys/mount_function.h"
#include "file/identifier.h"

namespace hfsplus {

namespace hfsplus_mount_cpp { namespace {

constexpr std::uint32_t kJournaled = 0x2000;
constexpr std::uint32_t kUnmountedBit = 0x0100;
constexpr std::uint32_t kInconsistentBit = 0x0800;

} }  // namespace hfsplus_mount_cpp

void HFSPlusDriver::Mount(const unsigned char* filter, unsigned int filterBytes) {
  if (m_mounted) ThrowUnsupported(COMMON_LOCATION);
  if (filterBytes != 0) m_readOnly = true;
  m_consistency = 0;
  HFSPlusMetadata& m = *m_metadata;
  m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());

  // The raw primary header as the disk has it, before any journal.
  const tHFSPlusVolumeHeader raw = ReadRawVolumeHeader();
  if (HFSPlusVolumeHeader::IsSignatureAndVersionInvalid(raw) ||
      HFSPlusVolumeHeader::IsBlockSizeInvalid(raw, GetSectorSize()))
    ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "signature 0x%02x%02x, version %u or block size %u", static_cast<unsigned int>(raw.signature[0]), static_cast<unsigned int>(raw.signature[1]), static_cast<unsigned int>(raw.version.Get()), static_cast<unsigned int>(raw.blockSize.Get()));
  SetAllocationBlockSize(raw.blockSize.Get());
  // A locked or inconsistent volume is read-only before its journal is
  // looked at, so that journal is never initialised or replayed onto it.
  HFSPlusVolumeHeader::DecideReadOnly(*this, raw);

  if ((raw.attributes.Get() & hfsplus_mount_cpp::kJournaled) != 0) {
    if (HFSPlusVolumeHeader::IsJournalInfoBlockOutOfTheVolume(raw, SectorCount(), GetSectorSize()))
      ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "a journal info block %u past the volume", static_cast<unsigned int>(raw.journalInfoBlock.Get()));
    m.SetLog(std::make_unique<DriverJournal>(this, raw, m.RemapTable()));
  }
  m.SetPrimaryVolumeHeader(
      std::make_unique<HFSPlusVolumeHeader>(this, kPrimaryVolumeHeader, SectorCount(), m.Log(), m.RemapTable()));
  m.SetAlternateVolumeHeader(
      std::make_unique<HFSPlusVolumeHeader>(this, kAlternateVolumeHeader, SectorCount(), m.Log(), m.RemapTable()));
  HFSPlusVolumeHeader* primary = &m.PrimaryVolumeHeaderRef();
  // More free blocks than blocks would be reported as more free space than
  // the volume has, and would wrap the allocator's counts.
  if (primary->Image().freeBlocks.Get() > primary->Image().totalBlocks.Get()) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "%u free blocks of %u", static_cast<unsigned int>(primary->Image().freeBlocks.Get()), static_cast<unsigned int>(primary->Image().totalBlocks.Get()));

  auto allocation = std::make_unique<AllocationFile>(this, m.Log(), m.RemapTable(), primary, filter, filterBytes);
  m_allocation = allocation.get();
  m.SetAllocationFile(std::move(allocation));

  SpecialFileWithBTreeFactory factory(this, m.Log(), m.RemapTable(), primary);
  auto extents = factory.CreateExtentsOverflowFile(m_allocation);
  m_extentsFile = extents.get();
  m.SetExtentsOverflowFile(std::move(extents));
  m_extentsFile->ExtentsForFile(*m_allocation);
  m_allocation->LoadBitmap();
  auto catalog = factory.CreateCatalogFile(m_allocation, m_extentsFile);
  m_catalog = catalog.get();
  m.SetCatalogFile(std::move(catalog));
  auto attributes = factory.CreateAttributesFile(m_allocation, m_extentsFile);
  m_attributes = attributes.get();
  if (attributes)
    m.SetAttributesFile(std::move(attributes));
  else
    SetConsistent(kAttributesConsistent, true);
  m_mounted = true;
}

AllocationFile& HFSPlusDriver::Allocation() const {
  if (m_allocation == nullptr) ThrowCorrupted(COMMON_LOCATION, "allocation file", File::kSingle, "not opened");
  return *m_allocation;
}
ExtentsOverflowFile& HFSPlusDriver::ExtentsFile() const {
  if (m_extentsFile == nullptr) ThrowCorrupted(COMMON_LOCATION, "extents file", File::kSingle, "not opened");
  return *m_extentsFile;
}
CatalogFile& HFSPlusDriver::Catalog() const {
  if (m_catalog == nullptr) ThrowCorrupted(COMMON_LOCATION, "catalog file", File::kSingle, "not opened");
  return *m_catalog;
}

void HFSPlusDriver::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = 0;
  HFSPlusString label;
  Catalog().GetVolumeLabel(label);
  HostString text;
  label.ConvertTo(text);
  const std::size_t n = std::min<std::size_t>(text.size(), size - 1u);
  for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned short>(text[i]);
  buffer[n] = 0;
}

int HFSPlusDriver::CompareIDs(const the_identifier* a, const the_identifier* b) {
  if (a == nullptr || b == nullptr) ThrowUnsupported(COMMON_LOCATION);
  const unsigned short* x = a->Name();
  const unsigned short* y = b->Name();
  for (;; ++x, ++y) {
    if (*x != *y) {
      if (*x == 0) return -1;
      if (*y == 0) return 1;
      return *x < *y ? -1 : 1;
    }
    if (*x == 0) return 0;
  }
}

// The directory objects come with the objects of the volume.
FileSystemDriver::DirectoryObject* HFSPlusDriver::OpenDir(unsigned int id) {
  return new HFSPlusDirectoryObject(this, id);
}

FileSystemDriver::DirectoryObject* HFSPlusDriver::OpenPrivateDataDirectory() {
  HFSPlusString name;
  name.PrivateDataDirName();
  const unsigned char* record = Catalog().FindByName(name, CatalogFile::kRootFolderId);
  if (Common::LoadBE16(record) != kFolderRecord) ThrowCorrupted(COMMON_LOCATION, "private folder", File::kSingle, "record type %u, not a folder", static_cast<unsigned int>(Common::LoadBE16(record)));
  const std::uint32_t id = Common::LoadBE32(record + 8);
  std::unique_ptr<DirectoryObject> opened(OpenDir(id));
  // Held by the driver, never by the framework's cache, which deletes the
  // objects nobody references.
  opened->AddRef();
  if (m_privateData) m_privateData->DecRef();
  m_privateData = std::move(opened);
  return m_privateData.get();
}

// Made through the catalog's folder creation, without a second object of
// the root folder (which the framework may hold).
void HFSPlusDriver::CreatePrivateDataDirectory() {
  if (m_readOnly) throw Common::Error(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY);
  HFSPlusString name;
  name.PrivateDataDirName();
  Catalog().CreateFolder(name, CatalogFile::kRootFolderId);
}

void HFSPlusDriver::Flush() {
  if (!m_mounted) {
    FileSystemDriverPosix::Flush();
    return;
  }
  if (m_readOnly) return;
  try {
    if (m_attributes != nullptr) m_attributes->Flush();
    m_catalog->Flush();
    m_extentsFile->Flush();
    m_allocation->Flush();
    m_metadata->PrimaryVolumeHeaderRef().Flush();
    FileSystemDriverPosix::Flush();
  } catch (const Common::Error&) {
    // Some metadata may be on the disk and some not: the volume must not
    // look clean to the next system that mounts it.
    m_changeFailed = true;
    MarkUnclean();
    throw;
  }
}

void HFSPlusDriver::MarkUnclean() {
  try {
    HFSPlusVolumeHeader& primary = m_metadata->PrimaryVolumeHeaderRef();
    tHFSPlusVolumeHeader& image = primary.Image();
    image.attributes.Set((image.attributes.Get() | hfsplus_mount_cpp::kInconsistentBit) & ~hfsplus_mount_cpp::kUnmountedBit);
    primary.SetDirty();
    primary.Flush();
  } catch (const Common::Error& error) {
    LogTeardownError(error);
  }
}

void HFSPlusDriver::LogTeardownError(const Common::Error& error) {
  Common::EventField fields[3] = {
      {"partition_id", Common::LongULongVariant(PartitionId())},
      {"first_sector", Common::LongULongVariant(FirstSector())},
      {"error", Common::ErrorVariant(error)},
  };
  Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(File::kUmountError),
                TEXT_FILESYS_HFSPLUS_UNMOUNT_FAILED, fields, 3);
  Common::CleanEventVariant(fields[2].value);
}

void HFSPlusDriver::Teardown() {
  if (m_readOnly) return;
  HFSPlusMetadata& m = *m_metadata;
  try {
    if (m_changeFailed) {
      MarkUnclean();
      return;
    }
    if (m_attributes != nullptr) m_attributes->Flush();
    m_catalog->Flush();
    m_extentsFile->Flush();
    m_allocation->Flush();
    HFSPlusVolumeHeader& primary = m.PrimaryVolumeHeaderRef();
    HFSPlusVolumeHeader& alternate = m.AlternateVolumeHeaderRef();
    const bool changed = primary.IsDirty();
    if (IsVolumeConsistent()) {
      primary.SetThatVolumeUnmounted();
    } else {
      tHFSPlusVolumeHeader& image = primary.Image();
      image.attributes.Set((image.attributes.Get() | hfsplus_mount_cpp::kInconsistentBit) & ~hfsplus_mount_cpp::kUnmountedBit);
    }
    // The alternate takes the primary's final state, unmount stamp and all,
    // so an alternate left stale by another system is rewritten whole.
    alternate = primary;
    alternate.Image().attributes = primary.Image().attributes;
    if (changed || Written()) alternate.SetDirty();
    // A header already flushed (a dismount's flush wrote the mount stamp)
    // must still get the unmount stamp; a volume nobody changed keeps its
    // bytes.
    if (!primary.IsDirty() && ReadRawVolumeHeader().attributes.Get() != primary.Image().attributes.Get())
      primary.SetDirty();
    alternate.Flush();
    Flush();
  } catch (const Common::Error& error) {
    LogTeardownError(error);
    if (!m_changeFailed) {
      m_changeFailed = true;
      MarkUnclean();
    }
  }
}

HFSPlusDriver::~HFSPlusDriver() {
  if (m_mounted) Teardown();
  FlushDirectoryCache();
  if (m_privateData) m_privateData->DecRef();
  m_privateData.reset();
  m_openedFiles.reset();
  m_metadata.reset();
}

}  // namespace hfsplus

FileSystemMountHandler* MountHFSPlusFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                             unsigned long long sectorCount, unsigned int cacheId,
                                                             const void* bootSector, const void* filter,
                                                             unsigned long filterBits) {
  // The driver reads its own header; the first sector holds none.
  (void)bootSector;
  if (disk == nullptr) return nullptr;
  const unsigned long long filterBytes = (static_cast<unsigned long long>(filterBits) + 7) / 8;
  if (filterBytes > 0xFFFFFFFFull) return nullptr;
  std::unique_ptr<hfsplus::HFSPlusDriver> driver;
  try {
    driver = std::make_unique<hfsplus::HFSPlusDriver>(disk, firstSector, sectorCount, cacheId, filterBits != 0);
    driver->Mount(static_cast<const unsigned char*>(filter), static_cast<unsigned int>(filterBytes));
  } catch (const Common::Error& error) {
    // A probe is quiet: the next driver gets its turn. A volume header
    // signed "H+" or "HX" is HFS+ all the same, and its error is kept.
    unsigned char signature[2];
    if (FileSystemProbes::ReadVolumeBytes(disk, firstSector, sectorCount, 1024, 2, signature) &&
        signature[0] == 'H' && (signature[1] == '+' || signature[1] == 'X'))
      FileSystemProbes::NoteFailure(error);
    return nullptr;
  }
  return driver.release();
}

namespace hfsplus_mount_cpp { namespace {

// The library is linked whole into the shared library, so the mount layer's
// HFS+ slot is filled at load wherever the driver is present, as the ext and
// NTFS slots are: listing, reading, changes and backup are served.
const bool g_hfsPlusProbeInstalled = [] {
  FileSystemProbes::SetProbe(FileSystemProbes::kHfsPlus, &MountHFSPlusFileSystemImplementation);
  return true;
}();

} }  // namespace hfsplus_mount_cpp
