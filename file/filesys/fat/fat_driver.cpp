// The FAT volume: mount checks, free clusters and FSInfo, label and size,
// "MKFF" and destruction.

#include "file/filesys/fat/fat_driver.h"

#include <cstring>
#include <new>

#include "common/endian.h"
#include "common/text.h"
#include "common/trace.h"
#include "file/filesys/mount_function.h"

using resizer::FATDirectoryEntry;

namespace fat_driver_cpp { namespace {

// The width the cluster count asks for; the rule fsck.fat and the kernel
// follow: 12 bits exactly up to kMaxFAT12Clusters.
unsigned int WidthFor(unsigned long long clusters) { return clusters <= resizer::kMaxFAT12Clusters ? 12 : 16; }

} }  // namespace fat_driver_cpp

FATDriver::FileNotFound::FileNotFound(unsigned long long location)
    : Common::Error(location, File::kNotFound, TEXT_FILE_NOT_FOUND) {}

FATDriver::FileDiskFull::FileDiskFull(unsigned long long location)
    : Common::Error(location, File::kDiskFull, TEXT_FILE_DISK_FULL) {}

// --- mounting ---

FATDriver::FATDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                     unsigned int cacheId, const void* bootSector, const void* filter,
                     unsigned long long filterBits)
    : FileSystemDriverWindows(disk, firstSector, sectorCount, cacheId),
      m_filter(static_cast<const unsigned char*>(filter)),
      m_filterBits(filter != nullptr ? filterBits : 0) {
  if (SectorSize() < resizer::kBootSectorBytes) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "sector size %u", SectorSize());
  unsigned char boot[resizer::kBootSectorBytes];
  if (bootSector != nullptr) {
    std::memcpy(boot, bootSector, sizeof boot);
  } else {
    Buffer first = GetBuffer(0, 1, false);
    std::memcpy(boot, first.Data(), sizeof boot);
  }
  Measure(boot);
}

void FATDriver::Measure(const unsigned char (&boot)[resizer::kBootSectorBytes]) {
  const resizer::BootSectorFields f = resizer::BootSectorFields::DecodeFrom(boot);
  const unsigned long long ss = SectorSize();
  if (f.signature != resizer::kBootSignature) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "signature 0x%04x", static_cast<unsigned int>(f.signature));
  if (f.jump != 0xE9 && f.jump != 0xEB) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "jump 0x%02x", static_cast<unsigned int>(f.jump));
  const unsigned int spc = f.sectorsPerCluster;
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "%u sectors per cluster", spc);
  if (f.reservedSectors == 0 || f.fatCount < 1) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "%u reserved sectors, %u tables", static_cast<unsigned int>(f.reservedSectors), static_cast<unsigned int>(f.fatCount));
  const unsigned long long total = f.totalSectors32 != 0 ? f.totalSectors32 : f.totalSectors16;
  m_sectorsPerCluster = spc;
  m_reservedSectors = f.reservedSectors;
  m_fatCount = static_cast<unsigned int>(f.fatCount);

  unsigned long long clusters = 0;
  unsigned long long firstData = 0;
  if (f.fatSectors16 != 0) {
    // FAT12 or FAT16.
    const unsigned int perSector = static_cast<unsigned int>(ss / resizer::kDirEntryBytes);
    if (f.rootEntries == 0 || f.rootEntries % perSector != 0) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "%u root entries", static_cast<unsigned int>(f.rootEntries));
    m_rootDirSectors = f.rootEntries / perSector;
    m_fatSize = f.fatSectors16;
    firstData = m_reservedSectors + m_rootDirSectors + 1ull * m_fatSize * m_fatCount;
    if (total <= firstData) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "data area at sector %llu of %llu", firstData, total);
    clusters = (total - firstData) / spc;
    if (clusters < 1 || clusters > resizer::kMaxFAT16Clusters) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "%llu clusters", clusters);
    const unsigned int width = fat_driver_cpp::WidthFor(clusters);
    if (resizer::FATSectorsFor(clusters, width, SectorSize()) > m_fatSize) {
      // A FAT too small for the data area describes fewer clusters; the
      // width must survive the cut, or the volume is not what it claims.
      clusters = resizer::ClustersInFAT(m_fatSize, width, SectorSize());
      if (clusters < 1 || fat_driver_cpp::WidthFor(clusters) != width) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "%llu clusters in a %u-bit table", clusters, width);
    }
    if (1ull * spc * clusters + firstData > SectorCount()) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "%llu clusters past the volume's end", clusters);
    m_fatBits = width;
    m_rootCluster = 0;
    m_fsInfoSector = 0;
    m_activeFATStart = m_reservedSectors;
    m_mirrorFATs = m_fatCount > 1;
  } else {
    if (f.version != 0) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "FAT32 version %u", static_cast<unsigned int>(f.version));
    m_fatSize = f.fatSectors32;
    if (m_fatSize == 0) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "FAT32 table of no sectors");
    firstData = m_reservedSectors + 1ull * m_fatSize * m_fatCount;
    if (firstData >= total) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "data area at sector %llu of %llu", firstData, total);
    m_rootDirSectors = 0;
    clusters = (total - firstData) / spc;
    if (clusters < 1 || clusters > resizer::kMaxFAT32Clusters) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "%llu clusters", clusters);
    if (resizer::FATSectorsFor(clusters, 32, SectorSize()) > m_fatSize)
      clusters = resizer::ClustersInFAT(m_fatSize, 32, SectorSize());
    if (1ull * spc * clusters + firstData > SectorCount()) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "%llu clusters past the volume's end", clusters);
    m_rootCluster = f.rootCluster;
    if (m_rootCluster - 2u >= clusters) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "root cluster %u", m_rootCluster);
    const unsigned int active = f.extendedFlags & resizer::kFAT32ActiveFATMask;
    if (active >= m_fatCount) File::ThrowCorruptedAt(COMMON_LOCATION, "boot sector", File::kSingle, 0, "active table %u of %u", active, m_fatCount);
    m_activeFATStart = static_cast<unsigned int>(m_reservedSectors + 1ull * active * m_fatSize);
    const unsigned int fsInfo =
        Common::LoadLE16(boot + offsetof(resizer::RawBootSector, ext.fat32.fsInfoSector));
    m_fsInfoSector = fsInfo < m_reservedSectors ? fsInfo : 0;
    m_mirrorFATs = m_fatCount > 1 && (f.extendedFlags & resizer::kFAT32NoMirroring) == 0;
    m_fatBits = 32;
  }
  // Both bounds above keep these within 32 bits.
  m_clusters = static_cast<unsigned int>(clusters);
  m_firstDataSector = static_cast<unsigned int>(firstData);

  switch (m_fatBits) {
    case 12:
      m_handler = std::make_unique<FAT12Handler>(this);
      break;
    case 16:
      m_handler = std::make_unique<FATXXHandler<unsigned short, 0xFFFFu>>(this);
      break;
    default:
      m_handler = std::make_unique<FATXXHandler<unsigned int, 0x0FFFFFFFu>>(this);
      break;
  }
}

FileSystemMountHandler* MountFATFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                         unsigned long long sectorCount, unsigned int cacheId,
                                                         const void* bootSector, const void* filter,
                                                         unsigned long filterBits) {
  try {
    return new FATDriver(disk, firstSector, sectorCount, cacheId, bootSector, filter, filterBits);
  } catch (const Common::Error& error) {
    // A probe is quiet: the next driver gets its turn. A boot sector that
    // names its type FAT (at byte 54, or 82 for FAT32) is FAT all the same,
    // and its error is kept; the name is optional, so a volume without it
    // stays quiet.
    unsigned char boot[90];
    if (bootSector != nullptr)
      std::memcpy(boot, bootSector, sizeof boot);
    if ((bootSector != nullptr || FileSystemProbes::ReadVolumeBytes(disk, firstSector, sectorCount, 0, 90, boot)) &&
        (std::memcmp(boot + 54, "FAT", 3) == 0 || std::memcmp(boot + 82, "FAT", 3) == 0))
      FileSystemProbes::NoteFailure(error);
    return nullptr;
  }
}

// --- destruction ---

FATDriver::~FATDriver() {
  WriteFreeCountToFSInfo();
  try {
    Flush();
  } catch (const Common::Error&) {
    // The framework's destructor tries the dirty buffers once more and
    // traces each one that still cannot be written.
  }
  // Directory objects hold buffers and reach back into this driver.
  FlushDirectoryCache();
  m_handler.reset();
}

void FATDriver::Flush() {
  // Flushing the open files may take or give back clusters: the count is
  // written after them, and its sector then goes out with the rest.
  FileSystemDriver::Flush();
  if (WriteFreeCountToFSInfo()) FileSystemDriver::Flush();
}

bool FATDriver::WriteFreeCountToFSInfo() {
  // A volume that was only read is left as it was, FSInfo included.
  if (m_fsInfoSector == 0 || m_freeClusters == m_fsInfoFreeRead || !Written()) return false;
  try {
    const unsigned int free = GetAvailableClusters(true);
    if (m_fsInfoSector == 0) return false;
    Buffer info = GetBuffer(m_fsInfoSector, 1, false);
    info.MarkDirty();
    Common::StoreLE32(info.Data() + resizer::kFSInfoFreeOffset, free);
    m_fsInfoFreeRead = free;
    return true;
  } catch (const Common::Error& failed) {
    // The flush or the unmount goes on; the stale count is only a hint to
    // other systems, but the trace says which volume kept it.
    Common::EventField fields[2] = {
        {"partition_id", Common::LongULongVariant(PartitionId())},
        {"error", Common::ErrorVariant(failed)},
    };
    Common::Event(Common::kEventWarning, File::kModule, Common::GetErrorCode(File::kWriteError),
                  TEXT_FILESYS_FAT_FSINFO_NOT_WRITTEN, fields, 2);
    Common::CleanEventVariant(fields[1].value);
  }
  return false;
}

// --- free space ---

unsigned int FATDriver::GetAvailableClusters(bool strict) {
  if (m_fsInfoSector != 0 && !m_freeKnown) {
    Buffer info = GetBuffer(m_fsInfoSector, 1, false);
    const unsigned char* p = info.Data();
    if (Common::LoadLE32(p + resizer::kFSInfoLeadOffset) == resizer::kFSInfoLeadSignature &&
        Common::LoadLE32(p + resizer::kFSInfoStructOffset) == resizer::kFSInfoStructSignature &&
        Common::LoadLE16(p + resizer::kFSInfoTrailOffset) == resizer::kFSInfoTrailSignature) {
      const unsigned int stored = Common::LoadLE32(p + resizer::kFSInfoFreeOffset);
      // Changes made before the first read are kept on top of the stored
      // count.
      m_freeClusters += stored - m_fsInfoFreeRead;
      m_fsInfoFreeRead = stored;
      m_freeKnown = stored < m_clusters;
    } else {
      const unsigned long long sector = m_fsInfoSector;
      m_fsInfoSector = 0;
      if (strict) File::ThrowCorruptedAt(COMMON_LOCATION, "FSInfo sector", sector, sector * SectorSize(), "signatures");
    }
  }
  // 0xFFFFFFFF ("unknown") and any other impossible count are recounted.
  if (m_freeClusters >= m_clusters) m_freeKnown = false;
  if (!m_freeKnown) {
    m_freeClusters = m_handler->GetAvailableClusters();
    m_freeKnown = true;
  }
  return m_freeClusters;
}

void FATDriver::GetDriveSize(long long& total, long long& free, long long& available) {
  const unsigned long long ss = SectorSize();
  total = static_cast<long long>(ss * (1ull * m_clusters * m_sectorsPerCluster + m_firstDataSector));
  free = available = static_cast<long long>(1ull * GetAvailableClusters(false) * m_sectorsPerCluster * ss);
}

// --- names and identifiers ---

const char* FATDriver::FSType() const { return m_rootCluster != 0 ? "FAT32" : "FAT16"; }

void FATDriver::FoldCase(ustring& name) const { Common::ConvertToUpperCase(name); }

int FATDriver::CompareIDs(const the_identifier* a, const the_identifier* b) {
  const unsigned char* ka = a != nullptr ? a->Key() : nullptr;
  const unsigned char* kb = b != nullptr ? b->Key() : nullptr;
  if (ka == nullptr || kb == nullptr) return (ka != nullptr) - (kb != nullptr);
  const int order = std::memcmp(ka, kb, 11);
  return (order > 0) - (order < 0);
}

void FATDriver::GetVolumeLabel(unsigned short* buffer, unsigned int size) {
  if (buffer == nullptr || size == 0) return;
  unsigned char raw[11];
  bool found = false;
  auto* root = static_cast<FATDirectory*>(GetDirectoryObject(0u));
  for (unsigned int i = 0; i < root->EntryCount(); ++i) {
    const FATDirectoryEntry& e = root->Entry(i);
    if (e.IsEnd()) break;
    if (e.IsDeleted() || e.IsLongName() || !e.IsLabel()) continue;
    std::memcpy(raw, e.name, sizeof raw);
    found = true;
    break;
  }
  if (!found) {
    Buffer first = GetBuffer(0, 1, false);
    const std::size_t at = m_rootCluster != 0 ? offsetof(resizer::RawBootSector, ext.fat32.label)
                                              : offsetof(resizer::RawBootSector, ext.fat16.label);
    std::memcpy(raw, first.Data() + at, sizeof raw);
  }
  Common::WString label;
  if (!Common::ConvertFromOemCP(label, reinterpret_cast<const char*>(raw), sizeof raw)) label.clear();
  for (unsigned short& c : label)
    if (c == 0) c = ' ';
  while (!label.empty() && label.back() == ' ') label.pop_back();
  const std::size_t n = label.size() < size - 1 ? label.size() : size - 1;
  std::memcpy(buffer, label.data(), n * sizeof(unsigned short));
  buffer[n] = 0;
}

// --- requests ---

void FATDriver::IOCTL(ioctl_argument& request) {
  if (request.code != kIoctlMakeFilesFirst) {
    FileSystemDriverWindows::IOCTL(request);
    return;
  }
  auto& files = static_cast<ioctl_make_files_first&>(request);
  if (files.first == nullptr) throw FileNotFound(COMMON_LOCATION);
  const ustring first(files.first);
  if (files.second == nullptr) {
    MakeFilesFirst(first, nullptr);
    return;
  }
  const ustring second(files.second);
  MakeFilesFirst(first, &second);
}

void FATDriver::MakeFilesFirst(const ustring& first, const ustring* second) {
  auto* root = static_cast<FATDirectory*>(GetDirectoryObject(0u));
  root->AddRef();
  struct Held {
    FATDirectory* dir;
    ~Held() { dir->DecRef(); }
  } held{root};

  auto find = [&](const ustring& name) {
    unsigned char key[11];
    if (!FATDirectory::GetShortNameForFind(key, name)) throw FileNotFound(COMMON_LOCATION);
    return root->FindEntry(key);
  };
  const unsigned int a = find(first);
  const unsigned int b = second != nullptr ? find(*second) : a;
  if (a == 0 && b <= 1) return;

  // The moved entries keep only their short names. A long name that the
  // case flags cannot show would be lost, so the directory stays as it is.
  for (unsigned int index : {a, b}) {
    ustring longName;
    if (root->GetLongFileName(longName, index) == 0) continue;
    unsigned char flags = 0;
    if (!FATDirectory::CaseFlagsCarry(root->Entry(index), longName, flags))
      throw Common::Error(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR);
  }

  // Open file objects of the moved entries wait under indexes no slot has
  // while the others move.
  constexpr unsigned int kParkedA = 0xFFFFFFF0u;
  constexpr unsigned int kParkedB = 0xFFFFFFF1u;
  FATDirectoryEntry copyA;
  FATDirectoryEntry copyB;
  root->GetEntryForMakeFirst(copyA, a);
  root->IndexChanged(a, kParkedA);
  unsigned int taken = 1;
  if (b != a) {
    root->GetEntryForMakeFirst(copyB, b);
    root->IndexChanged(b, kParkedB);
    taken = 2;
  }

  // The taken-th deleted entry from the start: below it lie exactly `taken`
  // deleted slots, which the compaction gathers at the front.
  unsigned int limit = 0;
  for (unsigned int seen = 0; limit < root->EntryCount(); ++limit) {
    if (root->Entry(limit).IsDeleted() && ++seen == taken) break;
  }
  // A count over the whole directory: placed at its start.
  if (limit == root->EntryCount()) File::ThrowCorruptedAt(COMMON_LOCATION, "root directory", File::kSingle, root->EntryPosition(0), "fewer deleted entries than counted");
  unsigned int to = limit;
  for (unsigned int from = limit; from-- > 0;) {
    if (root->Entry(from).IsDeleted()) continue;
    std::memcpy(static_cast<void*>(&root->Entry(to)), &root->Entry(from), sizeof(FATDirectoryEntry));
    root->IndexChanged(from, to);
    --to;
  }
  root->ForgetNames();
  std::memcpy(static_cast<void*>(&root->Entry(0)), &copyA, sizeof copyA);
  root->IndexChanged(kParkedA, 0);
  if (taken == 2) {
    std::memcpy(static_cast<void*>(&root->Entry(1)), &copyB, sizeof copyB);
    root->IndexChanged(kParkedB, 1);
  }
  for (unsigned int i = 0; i / root->EntriesPerBuffer() <= limit / root->EntriesPerBuffer();
       i += root->EntriesPerBuffer())
    root->BufferOf(i).MarkDirty();
}

namespace fat_driver_cpp { namespace {

// FAT is probed first by MountAnyFileSystem and alone by MountFATFileSystem.
// The library is linked whole into the shared library, so the slot is filled
// at load wherever the driver is present.
const bool g_fatProbeInstalled = [] {
  FileSystemProbes::SetProbe(FileSystemProbes::kFat, &MountFATFileSystemImplementation);
  return true;
}();

} }  // namespace fat_driver_cpp
