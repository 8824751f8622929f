#include "file/filesys/hfsplus/hfsplus_driver.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/hfsplus/hfsplus_objects.h"

namespace hfsplus {

namespace hfsplus_driver_cpp { namespace {

[[noreturn]] void ThrowReadOnly(unsigned long long location) {
  throw Common::Error(location, File::kReadOnly, TEXT_FILE_READONLY);
}

// Fork records inside the volume header image.
constexpr unsigned int kAllocationForkOffset = 112;
constexpr unsigned int kExtentsForkOffset = 192;
constexpr unsigned int kCatalogForkOffset = 272;
constexpr unsigned int kAttributesForkOffset = 352;
static_assert(offsetof(tHFSPlusVolumeHeader, allocationFile) == kAllocationForkOffset);
static_assert(offsetof(tHFSPlusVolumeHeader, extentsFile) == kExtentsForkOffset);
static_assert(offsetof(tHFSPlusVolumeHeader, catalogFile) == kCatalogForkOffset);
static_assert(offsetof(tHFSPlusVolumeHeader, attributesFile) == kAttributesForkOffset);

unsigned char ConsistencyBitOf(unsigned int fileId) {
  switch (fileId) {
    case SpecialFile::kAllocationFileId: return HFSPlusDriver::kAllocationConsistent;
    case SpecialFile::kExtentsFileId: return HFSPlusDriver::kExtentsConsistent;
    case SpecialFile::kCatalogFileId: return HFSPlusDriver::kCatalogConsistent;
    case SpecialFile::kAttributesFileId: return HFSPlusDriver::kAttributesConsistent;
    default: return 0;
  }
}

} }  // namespace hfsplus_driver_cpp

// --- JournaledFileSystemObject ---

JournaledFileSystemObject::JournaledFileSystemObject(HFSPlusDriver* driver, HFSPlusJournalBase* journal,
                                                     HFSPlusReplayItemsMap* remap)
    : FileSystemDriver::FileObject(nullptr), m_driver(driver), m_journal(journal), m_remap(remap) {
  if (driver == nullptr) ThrowUnsupported(COMMON_LOCATION);
}

unsigned long long JournaledFileSystemObject::GetSector(long long offset) {
  const SectorArea area = AreaByOffset(offset);
  if (area.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "volume metadata", File::kSingle, "offset %lld outside it", offset);
  return area.First();
}

void JournaledFileSystemObject::Truncate(long long) { ThrowUnsupported(COMMON_LOCATION); }

void JournaledFileSystemObject::SetTime(long long, long long, long long) { ThrowUnsupported(COMMON_LOCATION); }

void JournaledFileSystemObject::Flush() {
  InternalFlush();
  m_dirty = false;
}

void JournaledFileSystemObject::PrepareForFlush(const SectorArea& area) {
  if (!area.IsEmpty()) m_toFlush.insert(area);
}

void JournaledFileSystemObject::InternalFlush() {
  if (!m_toFlush.empty()) m_driver->FlushBuffersFor(m_toFlush);
}

void JournaledFileSystemObject::ReplayForReal() {
  if (m_journal == nullptr || m_journal->IsReplayedForReal()) return;
  m_journal->RealReplay();
  m_journal->InternalFlush();
}

HFSPlusReplayItem JournaledFileSystemObject::CorrectRequestByMeansOfRemapTable(SectorArea& area) const {
  if (m_remap == nullptr || m_remap->IsEmpty() || area.IsEmpty()) return {};
  const HFSPlusReplaySequence sequence = m_remap->Find(area);
  const HFSPlusReplayItem& item = sequence.Current();
  if (item.Home().IsEmpty()) return {};
  const SectorArea common = SectorArea(item.Home()).IntersectionWith(area);
  if (common.IsEmpty()) return {};
  if (area.First() < common.First()) {
    // The sectors before the item come from their home.
    area = SectorArea(area.First(), common.First() - 1);
    return {};
  }
  area = common;
  return item.Restricted(common);
}

void JournaledFileSystemObject::CheckRange(const void* buffer, long long offset, unsigned long size) {
  const long long total = Size();
  if (buffer == nullptr || offset < 0 || offset >= total || static_cast<unsigned long long>(size) >
                                                                   static_cast<unsigned long long>(total - offset))
    ThrowUnsupported(COMMON_LOCATION);
}

template <class Step>
void JournaledFileSystemObject::EachPiece(long long offset, unsigned long size, unsigned long& done, Step step) {
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  unsigned long long moved = 0;
  done = 0;
  while (moved < size) {
    const unsigned long long current = static_cast<unsigned long long>(offset) + moved;
    SectorArea area = AreaByOffset(static_cast<long long>(current));
    if (area.IsEmpty()) break;
    const unsigned long long remaining = size - moved;
    const unsigned long long position = current % sectorBytes + PositionInSector();
    const unsigned long long sectors = (position + remaining + sectorBytes - 1) / sectorBytes;
    if (area.Length() > sectors) area = SectorArea::FromLength(area.First(), sectors);
    const HFSPlusReplayItem item = CorrectRequestByMeansOfRemapTable(area);
    const unsigned long long piece = std::min(area.Length() * sectorBytes - position, remaining);
    step(area, item, position, piece, moved);
    moved += piece;
    done = static_cast<unsigned long>(moved);
  }
}

void JournaledFileSystemObject::Read(void* buffer, long long offset, unsigned long size, unsigned long& done) {
  CheckRange(buffer, offset, size);
  const bool overlay = m_journal != nullptr && !m_journal->IsReplayedForReal();
  auto* out = static_cast<unsigned char*>(buffer);
  EachPiece(offset, size, done,
            [&](const SectorArea& area, const HFSPlusReplayItem& item, unsigned long long position,
                unsigned long long piece, unsigned long long moved) {
              unsigned long long from = area.First();
              if (overlay && !item.Home().IsEmpty()) {
                if (item.Home() != area) throw Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
                // Read from the journal's copy; the home sectors stay as the disk has them.
                from = item.Journal().First();
              }
              m_driver->CopyFromVolume(out + moved, from, position, piece);
            });
}

void JournaledFileSystemObject::Write(const void* buffer, long long offset, unsigned long size, unsigned long& done) {
  if (m_driver->IsReadOnly()) hfsplus_driver_cpp::ThrowReadOnly(COMMON_LOCATION);
  CheckRange(buffer, offset, size);
  ReplayForReal();
  const auto* in = static_cast<const unsigned char*>(buffer);
  EachPiece(offset, size, done,
            [&](const SectorArea& area, const HFSPlusReplayItem&, unsigned long long position, unsigned long long piece,
                unsigned long long moved) {
              m_driver->CopyToVolume(in + moved, area.First(), position, piece);
              PrepareForFlush(area);
              SetDirty();
            });
}

void JournaledFileSystemObject::Move(const SectorArea& from, const SectorArea& to) {
  if (m_driver->IsReadOnly()) hfsplus_driver_cpp::ThrowReadOnly(COMMON_LOCATION);
  if (from.IsEmpty() || to.IsEmpty() || from == to || from.Length() != to.Length()) ThrowUnsupported(COMMON_LOCATION);
  ReplayForReal();
  const unsigned long long unit = m_driver->SectorsPerUnit();
  const unsigned long long length = from.Length();
  const bool whole = from.First() % unit == 0 && to.First() % unit == 0 &&
                     (length % unit == 0 || to.Last() + 1 == m_driver->SectorCount() ||
                      from.Last() + 1 == m_driver->SectorCount());
  if (whole) {
    // Cached blocks change their key one by one, as the cache keeps one
    // buffer per first sector.
    const bool backwards = to.First() > from.First();
    std::vector<unsigned long long> starts;
    for (unsigned long long done = 0; done < length; done += unit) starts.push_back(done);
    if (backwards) std::reverse(starts.begin(), starts.end());
    for (unsigned long long done : starts) m_driver->MoveUnit(from.First() + done, to.First() + done);
  } else {
    // Runs that do not start on block boundaries go through a copy.
    const unsigned long long sectorBytes = m_driver->GetSectorSize();
    std::vector<unsigned char> copy(static_cast<std::size_t>(sectorBytes));
    const bool backwards = to.First() > from.First();
    for (unsigned long long k = 0; k < length; ++k) {
      const unsigned long long n = backwards ? length - 1 - k : k;
      m_driver->CopyFromVolume(copy.data(), from.First() + n, 0, sectorBytes);
      m_driver->CopyToVolume(copy.data(), to.First() + n, 0, sectorBytes);
    }
  }
  PrepareForFlush(to);
  SetDirty();
}

bool JournaledFileSystemObject::IsNodeSizeInvalid(const unsigned char* headerRecord) {
  if (headerRecord == nullptr) return true;
  const unsigned int size = Common::LoadBE16(headerRecord + 18);
  return size < 512 || size > 32768 || (size & (size - 1)) != 0;
}

bool JournaledFileSystemObject::IsNodeDescriptorInvalid(const tBTNodeDescriptor& d) {
  return d.fLink.Get() != 0 || d.bLink.Get() != 0 || d.kind != 1 || d.height != 0 || d.numRecords.Get() != 3;
}

// --- HFSPlusVolumeHeader ---

HFSPlusVolumeHeader::HFSPlusVolumeHeader(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap,
                                         bool alternate)
    : JournaledFileSystemObject(driver, journal, remap), m_alternate(alternate) {}

unsigned long long HFSPlusVolumeHeader::HeaderByte() const {
  if (!m_alternate) return kVolumeHeaderOffset;
  const unsigned long long bytes = m_driver->SectorCount() * m_driver->GetSectorSize();
  if (bytes < 2 * kVolumeHeaderOffset + kVolumeHeaderBytes) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "no room for the alternate header on a volume of %llu bytes", bytes);
  return bytes - kVolumeHeaderOffset;
}

unsigned int HFSPlusVolumeHeader::PositionInSector() const {
  return static_cast<unsigned int>(HeaderByte() % m_driver->GetSectorSize());
}

SectorArea HFSPlusVolumeHeader::AreaByOffset(long long offset) {
  if (offset < 0 || offset >= static_cast<long long>(kVolumeHeaderBytes)) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "offset %lld outside it", offset);
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  const unsigned long long first = HeaderByte() / sectorBytes;
  const unsigned long long last = (HeaderByte() + kVolumeHeaderBytes - 1) / sectorBytes;
  return {(HeaderByte() + static_cast<unsigned long long>(offset)) / sectorBytes, std::max(first, last)};
}

void HFSPlusVolumeHeader::SetDirty() { JournaledFileSystemObject::SetDirty(); }

void HFSPlusVolumeHeader::Load() {
  unsigned long done = 0;
  tHFSPlusVolumeHeader image{};
  Read(&image, 0, kVolumeHeaderBytes, done);
  if (done != kVolumeHeaderBytes) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "%lu of its %u bytes read", done, static_cast<unsigned int>(kVolumeHeaderBytes));
  m_image = image;
}

void HFSPlusVolumeHeader::Store() {
  unsigned long done = 0;
  Write(&m_image, 0, kVolumeHeaderBytes, done);
}

unsigned long long HFSPlusVolumeHeader::BlockToSector(unsigned int block) const {
  return static_cast<unsigned long long>(block) * BlockSize() / m_driver->GetSectorSize();
}

// --- SpecialFile ---

SpecialFile::SpecialFile(unsigned int fileId, HFSPlusDriver* driver, HFSPlusJournalBase* journal,
                         HFSPlusVolumeHeader* header, HFSPlusReplayItemsMap* remap)
    : JournaledFileSystemObject(driver, journal, remap), m_fileId(fileId), m_header(header) {
  if (header == nullptr) ThrowCorrupted(COMMON_LOCATION, "CNID", fileId, "a special file without the volume header");
  InitializeForkPtr();
  const tHFSPlusForkData& fork = DataFork();
  DriverExtentList::CheckAgainstVolume(fork.extents.extent, 8, 0, header->TotalBlocks());
  m_extents.Add(fork.extents.extent, 8);
  driver->SetConsistent(hfsplus_driver_cpp::ConsistencyBitOf(fileId), true);
}

void SpecialFile::InitializeForkPtr() {
  unsigned char* image = m_header->Bytes();
  switch (m_fileId) {
    case kAllocationFileId: m_fork = reinterpret_cast<tHFSPlusForkData*>(image + hfsplus_driver_cpp::kAllocationForkOffset); break;
    case kExtentsFileId: m_fork = reinterpret_cast<tHFSPlusForkData*>(image + hfsplus_driver_cpp::kExtentsForkOffset); break;
    case kCatalogFileId: m_fork = reinterpret_cast<tHFSPlusForkData*>(image + hfsplus_driver_cpp::kCatalogForkOffset); break;
    case kAttributesFileId: m_fork = reinterpret_cast<tHFSPlusForkData*>(image + hfsplus_driver_cpp::kAttributesForkOffset); break;
    default: break;
  }
}

tHFSPlusForkData& SpecialFile::DataFork() const {
  if (m_fork == nullptr) ThrowCorrupted(COMMON_LOCATION, "CNID", m_fileId, "a special file without its fork");
  return *m_fork;
}

void SpecialFile::AddOverflowExtents(const tHFSPlusExtentRecord& record) {
  DriverExtentList::CheckAgainstVolume(record.extent, 8, m_extents.TotalBlocks(), m_header->TotalBlocks());
  m_extents.Add(record.extent, 8);
}

long long SpecialFile::Size() {
  const unsigned long long size = DataFork().logicalSize.Get();
  if (size > 0x7FFFFFFFFFFFFFFFull) ThrowCorrupted(COMMON_LOCATION, "CNID", m_fileId, "a fork of %llu bytes", size);
  return static_cast<long long>(size);
}

void SpecialFile::SetDirty() {
  m_header->SetDirty();
  JournaledFileSystemObject::SetDirty();
  m_driver->SetConsistent(hfsplus_driver_cpp::ConsistencyBitOf(m_fileId), false);
}

void SpecialFile::Flush() {
  JournaledFileSystemObject::Flush();
  m_driver->SetConsistent(hfsplus_driver_cpp::ConsistencyBitOf(m_fileId), true);
}

bool SpecialFile::IsProperlyInitialized() const {
  return m_fork != nullptr && m_fork->totalBlocks.Get() == m_extents.TotalBlocks();
}

bool SpecialFile::IsForkHasMoreThanEightExtents(const tHFSPlusForkData& fork) {
  unsigned long long sum = 0;
  for (const tHFSPlusExtentDescriptor& e : fork.extents.extent) sum += e.blockCount.Get();
  return sum < fork.totalBlocks.Get();
}

SectorArea SpecialFile::AreaInSectorsFor(const BlockArea& area) const {
  if (area.IsEmpty()) return {};
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  const unsigned long long blockBytes = m_header->BlockSize();
  if (blockBytes < sectorBytes || blockBytes % sectorBytes != 0) ThrowUnsupported(COMMON_LOCATION);
  const unsigned long long perBlock = blockBytes / sectorBytes;
  const unsigned long long first = static_cast<unsigned long long>(area.First()) * perBlock;
  const unsigned long long last = (static_cast<unsigned long long>(area.Last()) + 1) * perBlock - 1;
  // A fork never reaches past the partition it describes.
  if (last >= m_driver->SectorCount()) ThrowCorrupted(COMMON_LOCATION, "CNID", m_fileId, "blocks %u to %u past the volume's %llu sectors", area.First(), area.Last(), static_cast<unsigned long long>(m_driver->SectorCount()));
  return {first, last};
}

SectorArea SpecialFile::AreaByOffset(long long offset) {
  const unsigned long long sectorBytes = m_driver->GetSectorSize();
  if (!IsProperlyInitialized() || offset < 0 || offset >= Size() ||
      static_cast<unsigned long long>(offset) % sectorBytes != 0)
    ThrowCorrupted(COMMON_LOCATION, "CNID", m_fileId, "offset %lld outside its fork or off a sector", offset);
  const unsigned long long blockBytes = m_header->BlockSize();
  if (blockBytes == 0) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "block size 0");
  const unsigned long long block = static_cast<unsigned long long>(offset) / blockBytes;
  if (block > 0xFFFFFFFFull) ThrowCorrupted(COMMON_LOCATION, "CNID", m_fileId, "block %llu past 2^32", block);
  const BlockArea blocks = m_extents.ExtractExtentPartByBlockIndex(static_cast<unsigned int>(block));
  if (blocks.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "CNID", m_fileId, "block %llu past its extents' %u", block, m_extents.TotalBlocks());
  const SectorArea sectors = AreaInSectorsFor(blocks);
  if (sectors.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "CNID", m_fileId, "blocks %u to %u without sectors", blocks.First(), blocks.Last());
  const unsigned long long skip = (static_cast<unsigned long long>(offset) % blockBytes) / sectorBytes;
  if (skip >= sectors.Length()) return {};
  return {sectors.First() + skip, sectors.Last()};
}

// --- GetBuffer ---

GetBuffer& GetBuffer::For(const SectorArea& area) {
  if (area.IsEmpty()) ThrowUnsupported(COMMON_LOCATION);
  m_area = area;
  return *this;
}

GetBuffer& GetBuffer::ClearBefore(unsigned long long bytes) {
  if (m_area.IsEmpty() || bytes > m_area.Length() * m_driver->GetSectorSize()) ThrowUnsupported(COMMON_LOCATION);
  m_clear = bytes;
  return *this;
}

void GetBuffer::WriteFrom(const void* data, unsigned long long bytes) {
  if (data == nullptr || bytes == 0 || m_area.IsEmpty() || bytes > m_area.Length() * m_driver->GetSectorSize())
    ThrowUnsupported(COMMON_LOCATION);
  std::vector<unsigned char> image(static_cast<std::size_t>(std::max(bytes, m_clear)), 0);
  std::memcpy(image.data(), data, static_cast<std::size_t>(bytes));
  m_driver->CopyToVolume(image.data(), m_area.First(), 0, image.size());
}

void GetBuffer::PrepareForFlush(SectorAreaSet& areas) const {
  if (!m_area.IsEmpty()) areas.insert(m_area);
}

// --- HFSPlusMetadata ---

HFSPlusMetadata::~HFSPlusMetadata() {
  m_attributes.reset();
  m_catalog.reset();
  m_extents.reset();
  m_allocation.reset();
  m_alternate.reset();
  m_primary.reset();
  m_journal.reset();
  m_remap.reset();
}

HFSPlusMetadata& HFSPlusMetadata::ReferenceFor(HFSPlusMetadata* registry) {
  if (registry == nullptr) ThrowCorrupted(COMMON_LOCATION, "volume metadata", File::kSingle, "no registry");
  return *registry;
}

bool HFSPlusMetadata::IsExists(HFSPlusMetadataType type) const {
  switch (type) {
    case HFSPlusMetadataType::kVolumeHeaders: return m_primary && m_alternate;
    case HFSPlusMetadataType::kJournal: return static_cast<bool>(m_journal);
    case HFSPlusMetadataType::kAllocationFile: return static_cast<bool>(m_allocation);
    case HFSPlusMetadataType::kExtentsOverflowFile: return static_cast<bool>(m_extents);
    case HFSPlusMetadataType::kCatalogFile: return static_cast<bool>(m_catalog);
    case HFSPlusMetadataType::kAttributesFile: return static_cast<bool>(m_attributes);
  }
  return false;
}

// --- HFSPlusDriver ---

HFSPlusDriver::HFSPlusDriver(Fdisk::SimpleDisk* disk, unsigned long long firstSector, unsigned long long sectorCount,
                             unsigned int cacheId, bool readOnly)
    : FileSystemDriverPosix(disk, firstSector, sectorCount, cacheId),
      m_metadata(std::make_unique<HFSPlusMetadata>()),
      m_openedFiles(std::make_unique<OpenedFilesInDirectoriesMap>()),
      m_readOnly(readOnly) {}

OpenedFilesInDirectoriesMap& HFSPlusDriver::OpenedFiles() {
  return OpenedFilesInDirectoriesMap::ReferenceFor(m_openedFiles.get());
}


void HFSPlusDriver::GetDriveSize(long long& total, long long& free, long long& available) {
  const tHFSPlusVolumeHeader& header = VolumeHeader();
  total = static_cast<long long>(static_cast<unsigned long long>(header.totalBlocks.Get()) * header.blockSize.Get());
  free = static_cast<long long>(static_cast<unsigned long long>(header.freeBlocks.Get()) * header.blockSize.Get());
  available = free;
}


const tHFSPlusVolumeHeader& HFSPlusDriver::VolumeHeader() const {
  return m_metadata->PrimaryVolumeHeaderRef().Image();
}

unsigned int HFSPlusDriver::GetSectorSize() const {
  if (SectorSize() == 0) ThrowUnsupported(COMMON_LOCATION);
  return SectorSize();
}

unsigned long long HFSPlusDriver::BytesToSector(unsigned long long bytes) const {
  const unsigned int sectorBytes = GetSectorSize();
  if (bytes % sectorBytes != 0) ThrowUnsupported(COMMON_LOCATION);
  return bytes / sectorBytes;
}

unsigned long long HFSPlusDriver::BlockToSector(unsigned int block) const {
  if (block == 0) return 0;
  return m_metadata->PrimaryVolumeHeaderRef().BlockToSector(block);
}

tHFSPlusVolumeHeader HFSPlusDriver::ReadRawVolumeHeader() {
  const unsigned long long sectorBytes = GetSectorSize();
  const unsigned long long first = kVolumeHeaderOffset / sectorBytes;
  const unsigned long long last = (kVolumeHeaderOffset + kVolumeHeaderBytes - 1) / sectorBytes;
  const unsigned long long count = last - first + 1;
  if (last >= SectorCount()) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "past the volume's %llu sectors", static_cast<unsigned long long>(SectorCount()));
  std::vector<unsigned char> bytes(static_cast<std::size_t>((count + 1) * sectorBytes));
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  unsigned char* aligned = bytes.data() + (sectorBytes - address % sectorBytes) % sectorBytes;
  ReadNoCacheAligned(aligned, first, count);
  tHFSPlusVolumeHeader header{};
  std::memcpy(&header, aligned + (kVolumeHeaderOffset - first * sectorBytes), kVolumeHeaderBytes);
  return header;
}

void HFSPlusDriver::SetAllocationBlockSize(unsigned int bytes) {
  if (bytes < 512 || (bytes & (bytes - 1)) != 0) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "block size %u", bytes);
  m_blockBytes = bytes;
}

unsigned long long HFSPlusDriver::SectorsPerUnit() const {
  if (m_blockBytes == 0) ThrowUnsupported(COMMON_LOCATION);
  return std::max<unsigned long long>(1, m_blockBytes / GetSectorSize());
}

void HFSPlusDriver::UnitOf(unsigned long long sector, unsigned long long& first, unsigned long long& count) const {
  if (sector >= SectorCount()) ThrowCorrupted(COMMON_LOCATION, "volume", File::kSingle, "sector %llu past its %llu", sector, static_cast<unsigned long long>(SectorCount()));
  const unsigned long long unit = SectorsPerUnit();
  first = sector / unit * unit;
  count = std::min(unit, SectorCount() - first);
}

void HFSPlusDriver::CopyFromVolume(void* destination, unsigned long long first, unsigned long long skip,
                                   unsigned long long bytes) {
  const unsigned long long sectorBytes = GetSectorSize();
  auto* out = static_cast<unsigned char*>(destination);
  unsigned long long sector = first + skip / sectorBytes;
  unsigned long long inner = skip % sectorBytes;
  while (bytes != 0) {
    unsigned long long unitFirst = 0, unitCount = 0;
    UnitOf(sector, unitFirst, unitCount);
    Buffer buffer = FileSystemDriver::GetBuffer(unitFirst, unitCount, false);
    const unsigned long long at = (sector - unitFirst) * sectorBytes + inner;
    const unsigned long long n = std::min(bytes, unitCount * sectorBytes - at);
    std::memcpy(out, buffer.Data() + at, static_cast<std::size_t>(n));
    out += n;
    bytes -= n;
    sector = unitFirst + unitCount;
    inner = 0;
  }
}

void HFSPlusDriver::CopyToVolume(const void* source, unsigned long long first, unsigned long long skip,
                                 unsigned long long bytes, unsigned long long clear) {
  if (m_readOnly) hfsplus_driver_cpp::ThrowReadOnly(COMMON_LOCATION);
  std::vector<unsigned char> image;
  if (clear > bytes) {
    image.assign(static_cast<std::size_t>(clear), 0);
    std::memcpy(image.data(), source, static_cast<std::size_t>(bytes));
    source = image.data();
    bytes = clear;
  }
  const unsigned long long sectorBytes = GetSectorSize();
  const auto* in = static_cast<const unsigned char*>(source);
  unsigned long long sector = first + skip / sectorBytes;
  unsigned long long inner = skip % sectorBytes;
  while (bytes != 0) {
    unsigned long long unitFirst = 0, unitCount = 0;
    UnitOf(sector, unitFirst, unitCount);
    Buffer buffer = FileSystemDriver::GetBuffer(unitFirst, unitCount, false);
    // The first change of the volume is probed before any byte changes.
    buffer.MarkDirty();
    const unsigned long long at = (sector - unitFirst) * sectorBytes + inner;
    const unsigned long long n = std::min(bytes, unitCount * sectorBytes - at);
    std::memcpy(buffer.Data() + at, in, static_cast<std::size_t>(n));
    in += n;
    bytes -= n;
    sector = unitFirst + unitCount;
    inner = 0;
  }
}

void HFSPlusDriver::MoveUnit(unsigned long long from, unsigned long long to) {
  unsigned long long fromFirst = 0, fromCount = 0, toFirst = 0, toCount = 0;
  UnitOf(from, fromFirst, fromCount);
  UnitOf(to, toFirst, toCount);
  if (fromFirst != from || toFirst != to || fromCount != toCount) ThrowCorrupted(COMMON_LOCATION, "volume", File::kSingle, "a copy from sector %llu to %llu off the unit grid", from, to);
  Buffer buffer = FileSystemDriver::GetBuffer(fromFirst, fromCount, false);
  buffer.MarkDirty();
  // The old contents of the destination are overwritten by the move.
  DiscardBuffer(toFirst);
  buffer.MoveTo(toFirst);
}

void HFSPlusDriver::FlushBuffersFor(SectorAreaSet& areas) {
  Common::Error first;
  SectorAreaSet failed;
  {
    Common::ScopedLock<Mutex> lock(BufferMutex());
    const BufferSet& buffers = Buffers();
    for (const SectorArea& area : areas) {
      if (area.IsEmpty()) continue;
      // Buffers are whole blocks, so the one that holds the area's first
      // sector may begin before it.
      auto it = buffers.upper_bound(area.First());
      if (it != buffers.begin()) {
        auto before = std::prev(it);
        if (before->first + before->second->count > area.First()) it = before;
      }
      bool areaFailed = false;
      for (; it != buffers.end() && it->first <= area.Last(); ++it) {
        DataBuffer* buffer = it->second;
        if (!buffer->dirty.load(std::memory_order_acquire)) continue;
        Common::Error result = WriteBuffer(buffer);
        if (result.Failed()) {
          areaFailed = true;
          if (!first.Failed()) first = result;
        }
      }
      if (areaFailed) failed.insert(area);
    }
  }
  areas = std::move(failed);
  if (first.Failed()) {
    Common::Error error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
    error.AddSuberror(first);
    throw error;
  }
}

}  // namespace hfsplus
