// The NTFS volume: mount checks and geometry, the record filter, "SYPR",
// the open-file map and the probe of the mount layer.

#include "file/filesys/ntfs/ntfs_driver.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/error.h"
#include "common/trace.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/identifier.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_attribute_list.h"
#include "file/filesys/ntfs/ntfs_log_file.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "file/filesys/ntfs/ntfs_storages.h"
#include "file/filesys/ntfs/ntfs_tables.h"

namespace ntfs {

namespace ntfs_driver_cpp { namespace {

constexpr unsigned long long kIoctlProtectSystem = IoctlCode("SYPR");
// Records and index buffers above this size are refused at mount.
constexpr unsigned int kMaxRecordBytes = 65536;


// Sectors of one record for a clusters-per-record code: a positive code
// counts clusters, a negative one gives the byte size as 2^-code. 0 for a
// size that is not a whole number of sectors or lies above 64 KiB.
unsigned int RecordSectors(signed char code, unsigned int sectorsPerCluster, unsigned int sectorSize) {
  const unsigned int sectors = resizer::DecodeSectorsCountOf(code, sectorsPerCluster, sectorSize);
  if (sectors == 0 || static_cast<unsigned long long>(sectors) * sectorSize > kMaxRecordBytes) return 0;
  return sectors;
}

// $VOLUME_INFORMATION's flag of a volume that needs a check.
constexpr std::uint16_t kVolumeDirty = 0x0001;
constexpr std::uint32_t kVolumeFlagsOffset = 10;

// Marks the volume for a check, once: record 3's $VOLUME_INFORMATION
// flags get the dirty bit, written at once.
void MarkVolumeDirty(NTFSDriver& driver) {
  Mft& mft = driver.GetMft();
  resizer::NTFSFileRecord& volume = mft.Open(resizer::kRecordVolume);
  struct Closer {
    Mft& mft;
    ~Closer() { mft.Close(resizer::kRecordVolume); }
  } closer{mft};
  const resizer::NTFSAttrHeader* info =
      FindUnnamedAttribute(volume, driver.MftRecordSize(), resizer::kAttrVolumeInformation, driver.RecordByte(3));
  if (info == nullptr || info->nonResident != 0 || resizer::ResidentLength(*info) < kVolumeFlagsOffset + 2)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 3, driver.RecordByte(3), "no resident $VOLUME_INFORMATION");
  auto* flags = const_cast<unsigned char*>(resizer::ResidentValue(*info)) + kVolumeFlagsOffset;
  const std::uint16_t was = Common::LoadLE16(flags);
  if ((was & kVolumeDirty) != 0) return;
  Common::StoreLE16(flags, static_cast<std::uint16_t>(was | kVolumeDirty));
  try {
    mft.Flush(resizer::kRecordVolume);
  } catch (...) {
    Common::StoreLE16(flags, was);
    throw;
  }
  Common::EventField fields[1] = {{"partition_id", Common::LongULongVariant(driver.PartitionId())}};
  Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(File::kCorrupted),
                TEXT_FILESYS_NTFS_LOG_NOT_REPLAYED, fields, 1);
}

// Makes the log forget its NTFS client's pending work before the first
// change, so that no later replay writes old pages over what this mount
// wrote. Work that was pending is not silently dropped: the volume is
// marked for a check first.
class ClearRestartAreas final : public WritePreparation {
 public:
  void Prepare(NTFSDriver& driver) override {
    LogFile file(driver);
    lfs::LogFileT log(file);
    struct Changed {
      lfs::RestartPage page;
      std::uint64_t offset;
    };
    std::vector<Changed> changed;
    bool pending = false;
    std::uint64_t search = 0;
    for (int n = 0; n < 2; ++n) {
      lfs::RestartPage page;
      std::uint64_t at = search;
      if (!log.ReadRestart(page, at)) break;
      const std::uint32_t size = page.size;
      if (Clear(page, pending)) changed.push_back(Changed{std::move(page), at});
      // The second page follows the first; one found further on is last.
      if (at != 0) break;
      search = size;
    }
    if (pending) MarkVolumeDirty(driver);
    for (const Changed& c : changed)
      if (!log.WriteRestart(c.page.bytes.get(), c.page.size, c.offset))
        throw Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  }

 private:
  // Clears the LSNs of every NTFS client in use; true when anything
  // changed. `pending` is raised when such a client is in use while the
  // restart area does not say the volume is clean.
  static bool Clear(lfs::RestartPage& page, bool& pending) {
    lfs::LFSRestartPageHdr& head = page.Header();
    if (head.systemPageSize.Get() != page.size || head.magic.Get() != lfs::kRestartMagic) return false;
    auto* area = const_cast<lfs::LFSRestartArea*>(lfs::RestartArea(head, page.size));
    if (area == nullptr) return false;
    const bool clean = (area->flags.Get() & lfs::kRestartVolumeIsClean) != 0;
    bool any = false;
    std::uint32_t walked = 0;
    for (std::uint16_t index = area->clientInUseList.Get(); index != lfs::kNoClient;) {
      lfs::LFSClientRecord* client = lfs::Client(head, page.size, index);
      if (client == nullptr || ++walked > area->logClients.Get()) break;
      if (lfs::IsNtfsClient(*client)) {
        if (!clean) pending = true;
        const std::uint64_t oldest = client->oldestLsn.Get();
        const std::uint64_t restart = client->clientRestartLsn.Get();
        if (oldest != 0 || restart != 0) {
          const std::uint64_t lsn = std::min(oldest, restart);
          if (lsn != 0) area->currentLsn.Set(lsn);
          client->oldestLsn.Set(0);
          client->clientRestartLsn.Set(0);
          any = true;
        }
      }
      index = client->nextClient.Get();
    }
    return any;
  }
};

} }  // namespace ntfs_driver_cpp

NTFSDriver::NTFSDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                       unsigned int cacheId, const void* bootSector, const void* filter,
                       unsigned long long filterBits)
    : FileSystemDriverWindows(disk, firstSector, sectorCount, cacheId),
      m_filter(static_cast<const unsigned char*>(filter)),
      m_filterBits(filter != nullptr ? filterBits : 0) {
  m_writePreparation.reset(new (std::nothrow) ntfs_driver_cpp::ClearRestartAreas);
  if (!m_writePreparation) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  if (SectorSize() < sizeof(resizer::NTFSBootSector)) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "sector size %u", SectorSize());
  resizer::NTFSBootSector boot;
  if (bootSector != nullptr) {
    std::memcpy(&boot, bootSector, sizeof boot);
  } else {
    Buffer first = GetBuffer(0, 1, false);
    std::memcpy(&boot, first.Data(), sizeof boot);
  }
  // Sector 0 is read again through the records that cover it, if ever.
  DiscardBuffer(0);
  CheckBootSector(boot, sectorCount);
  m_mft.reset(new (std::nothrow) Mft(*this));
  if (!m_mft) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  m_fileRecords.reset(new (std::nothrow) FileRecordsManager(*this));
  if (!m_fileRecords) throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  ReadVolumeInformation();
  // The volume-wide tables, in the order the owned objects go back.
  m_attrDefinitions.reset(new (std::nothrow) AttrDefTable(*this));
  m_upcase.reset(new (std::nothrow) UpcaseTable(*this));
  m_clusters.reset(new (std::nothrow) ClusterAllocator(*this));
  if (!m_attrDefinitions || !m_upcase || !m_clusters)
    throw Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
}

ObjIdStorage* NTFSDriver::GetObjIdStorage() {
  if (m_version < 0x0300) return nullptr;
  if (!m_objIds) m_objIds = std::make_unique<ObjIdStorage>(*this);
  return m_objIds.get();
}

ReparsePointStorage* NTFSDriver::GetReparsePointStorage() {
  if (m_version < 0x0300) return nullptr;
  if (!m_reparse) m_reparse = std::make_unique<ReparsePointStorage>(*this);
  return m_reparse.get();
}

SecureStorage& NTFSDriver::GetSecureStorage() {
  if (!m_secure) m_secure = std::make_unique<SecureStorage>(*this);
  return *m_secure;
}

void NTFSDriver::NoteRestoredPlain(const std::u16string& name) {
  ++m_restoreWarnings;
  std::u16string text = name;
  Common::EventField fields[2] = {
      {"partition_id", Common::LongULongVariant(PartitionId())},
      {"file", Common::StringVariant(reinterpret_cast<const unsigned short*>(text.c_str()))},
  };
  Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(File::kUnsupported),
                TEXT_FILESYS_NTFS_RESTORED_PLAIN, fields, 2);
  Common::CleanEventVariant(fields[1].value);
}

void NTFSDriver::ReadVolumeInformation() {
  resizer::NTFSFileRecord& volume = m_mft->Open(resizer::kRecordVolume);
  struct Closer {
    Mft& mft;
    ~Closer() { mft.Close(resizer::kRecordVolume); }
  } closer{*m_mft};
  const resizer::NTFSAttrHeader* info =
      FindUnnamedAttribute(volume, m_mftRecordSize, resizer::kAttrVolumeInformation, RecordByte(3));
  if (info == nullptr || info->nonResident != 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", 3, RecordByte(3), "no resident $VOLUME_INFORMATION");
  if (resizer::ResidentLength(*info) < 12) throw Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  const unsigned char* value = resizer::ResidentValue(*info);
  m_version = value[8] * 256u + value[9];
}

void NTFSDriver::CheckBootSector(const resizer::NTFSBootSector& boot, unsigned long long partitionSectors) {
  // Marker, OEM id, the sector size, the cluster size and two distinct
  // nonzero MFT positions, as the imaging processor checks them.
  if (!resizer::ValidBootSector(boot, SectorSize())) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "marker, OEM id, sizes or MFT positions");
  const unsigned int sectorSize = SectorSize();
  m_sectorsPerCluster = boot.sectorsPerCluster;
  m_clusterSize = m_sectorsPerCluster * sectorSize;
  m_sectorsPerMftRecord = ntfs_driver_cpp::RecordSectors(boot.recordSizeCode, m_sectorsPerCluster, sectorSize);
  m_sectorsPerIndexRecord = ntfs_driver_cpp::RecordSectors(boot.indexSizeCode, m_sectorsPerCluster, sectorSize);
  if (m_sectorsPerMftRecord == 0 || m_sectorsPerIndexRecord == 0) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "record size codes %d and %d", static_cast<int>(static_cast<signed char>(boot.recordSizeCode)), static_cast<int>(static_cast<signed char>(boot.indexSizeCode)));
  m_mftRecordSize = m_sectorsPerMftRecord * sectorSize;
  m_indexRecordSize = m_sectorsPerIndexRecord * sectorSize;
  m_totalSectors = boot.totalSectors.Get();
  // The partition must hold every whole cluster the volume claims.
  if (partitionSectors < m_totalSectors / m_sectorsPerCluster * m_sectorsPerCluster) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "%llu sectors on a partition of %llu", static_cast<unsigned long long>(m_totalSectors), static_cast<unsigned long long>(partitionSectors));
  m_mftLcn = boot.mftLcn.Get();
  // The MFT must start on the volume.
  if (m_mftLcn >= ClusterCount()) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "MFT at cluster %llu of %llu", static_cast<unsigned long long>(m_mftLcn), static_cast<unsigned long long>(ClusterCount()));
}

unsigned long long NTFSDriver::RecordByte(std::uint64_t record) const {
  if (m_mft) return m_mft->RecordByte(record);
  // Before the MFT is open only its own first record has a known place.
  return record == 0 ? static_cast<unsigned long long>(m_mftLcn) * m_clusterSize : Common::kNoDamageOffset;
}

NTFSDriver::~NTFSDriver() {
  // Directory objects reach back into the driver: they go first.
  FlushDirectoryCache();
  // Owned objects in reverse open order; the MFT still writes (an unused
  // spare record is deleted), so the flush comes after them.
  m_secure.reset();
  m_reparse.reset();
  m_objIds.reset();
  m_clusters.reset();
  m_upcase.reset();
  m_attrDefinitions.reset();
  m_fileRecords.reset();
  m_mft.reset();
  try {
    Flush();
  } catch (const Common::Error&) {
    // The framework's destructor tries the dirty buffers once more and
    // traces each one that still cannot be written.
  }
  m_openFiles.clear();
}

void NTFSDriver::OnWrite() {
  // The preparation's own writes come back here: they pass.
  if (m_restartAreasCleared || m_preparing) return;
  if (!m_writePreparation) throw Common::Error(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY);
  m_preparing = true;
  try {
    m_writePreparation->Prepare(*this);
  } catch (...) {
    m_preparing = false;
    throw;
  }
  m_preparing = false;
  m_restartAreasCleared = true;
}

std::unique_ptr<WritePreparation> NTFSDriver::SetWritePreparation(std::unique_ptr<WritePreparation> preparation) {
  m_writePreparation.swap(preparation);
  return preparation;
}

void NTFSDriver::GetDriveSize(long long& total, long long& free, long long& available) {
  const long long cluster = m_clusterSize;
  total = static_cast<long long>(m_totalSectors * SectorSize());
  free = static_cast<long long>(m_clusters->Available()) * cluster;
  available = free;
}

void NTFSDriver::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return;
  buffer[0] = 0;
  BaseFileRecordImpl& volume = m_fileRecords->Open(resizer::kRecordVolume);
  std::unique_ptr<BaseFileRecord, file_record_eliminator_t> hold(&volume, file_record_eliminator_t{this});
  attribute_t name(volume.Find(resizer::kAttrVolumeName, nullptr, 0), attribute_eliminator_t{&volume});
  if (!name) return;
  // Cut to whole units and to the room the caller has, always terminated.
  const std::uint64_t units = std::min<std::uint64_t>(name->Size() / 2, size - 1);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(units) * 2);
  const std::uint64_t read = bytes.empty() ? 0 : name->Read(0, bytes.size(), bytes.data());
  std::memcpy(buffer, bytes.data(), static_cast<std::size_t>(read / 2) * 2);
  buffer[read / 2] = 0;
}

int NTFSDriver::CompareIDs(const the_identifier* a, const the_identifier* b) {
  const unsigned short* x = a != nullptr ? a->Name() : nullptr;
  const unsigned short* y = b != nullptr ? b->Name() : nullptr;
  if (x == nullptr || y == nullptr) return (x != nullptr) - (y != nullptr);
  // No NTFS name is longer; a longer one is compared by its first 255.
  auto length = [](const unsigned short* name) {
    std::uint32_t n = 0;
    while (n < 255 && name[n] != 0) ++n;
    return n;
  };
  static_assert(sizeof(unsigned short) == sizeof(char16_t));
  const NamesCollator names(*m_upcase);
  return names.Compare(reinterpret_cast<const char16_t*>(x), length(x), reinterpret_cast<const char16_t*>(y),
                       length(y), false);
}

void NTFSDriver::FoldCase(ustring& name) const {
  for (unsigned short& unit : name) unit = m_upcase->Upcase(static_cast<char16_t>(unit));
}

void NTFSDriver::IOCTL(ioctl_argument& request) {
  if (request.code != ntfs_driver_cpp::kIoctlProtectSystem) {
    FileSystemDriverWindows::IOCTL(request);
    return;
  }
  auto& protect = static_cast<ioctl_protect_system&>(request);
  if (protect.set != 0)
    m_protectSystemFiles = protect.value != 0;
  else
    protect.value = m_protectSystemFiles ? 1 : 0;
}

FileSystemDriver::DirectoryObject* NTFSDriver::OpenDir(unsigned int id) { return new NTFSDirectory(this, id); }

const char* NTFSDriver::FSType() const { return "NTFS"; }

bool NTFSDriver::FilteredFile(unsigned long long record) const {
  if (m_filterBits == 0) return false;
  if (record >= m_filterBits) return true;
  return (m_filter[record / 8] & (1u << (record % 8))) == 0;
}

NTFSFile* NTFSDriver::FindFile(const resizer::NTFSFileReference& reference) const {
  const auto found = m_openFiles.find(reference.recordLow.Get());
  return found != m_openFiles.end() ? found->second : nullptr;
}

void NTFSDriver::OnOpenFile(const resizer::NTFSFileReference& reference, NTFSFile* file) {
  m_openFiles.emplace(reference.recordLow.Get(), file);
}

void NTFSDriver::OnCloseFile(const resizer::NTFSFileReference& reference) {
  m_openFiles.erase(reference.recordLow.Get());
}

}  // namespace ntfs

FileSystemMountHandler* MountNTFSFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                          unsigned long long sectorCount, unsigned int cacheId,
                                                          const void* bootSector, const void* filter,
                                                          unsigned long filterBits) {
  try {
    return new ntfs::NTFSDriver(disk, firstSector, sectorCount, cacheId, bootSector, filter, filterBits);
  } catch (const Common::Error& error) {
    // A probe is quiet: the next driver gets its turn. A volume whose boot
    // sector names NTFS is NTFS all the same, and its error is kept.
    unsigned char name[8];
    if (bootSector != nullptr)
      std::memcpy(name, static_cast<const unsigned char*>(bootSector) + 3, sizeof name);
    if ((bootSector != nullptr || FileSystemProbes::ReadVolumeBytes(disk, firstSector, sectorCount, 3, 8, name)) &&
        std::memcmp(name, "NTFS    ", 8) == 0)
      FileSystemProbes::NoteFailure(error);
    return nullptr;
  }
}

namespace ntfs_driver_cpp { namespace {

// The library is linked whole into the shared library, so the mount layer's
// NTFS slot is filled at load wherever the driver is present, as the ext
// slot is: every file-level object (listing, reading, changes, backup and
// restore) is served now.
const bool g_ntfsProbeInstalled = [] {
  FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation);
  return true;
}();

} }  // namespace ntfs_driver_cpp
