#include "file/filesys/hfsplus/hfsplus_allocation.h"

#include "common/text_table.h"
#include "file/file_error.h"

namespace hfsplus {

namespace hfsplus_allocation_cpp { namespace {

[[noreturn]] void ThrowReadOnly(unsigned long long location) {
  throw Common::Error(location, File::kReadOnly, TEXT_FILE_READONLY);
}

BlockArea AreaOf(const tHFSPlusExtentDescriptor& e) {
  const unsigned int start = e.startBlock.Get();
  const unsigned int count = e.blockCount.Get();
  if (start == 0 || count == 0) ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks", count);
  if (static_cast<unsigned long long>(start) + count - 1 > 0xFFFFFFFFull) ThrowCorrupted(COMMON_LOCATION, "extent", start, "of %u blocks past block 2^32", count);
  return {start, start + (count - 1)};
}

} }  // namespace hfsplus_allocation_cpp

// --- SearchFreeSpace ---

AllocationFile::SearchFreeSpace::SearchFreeSpace(unsigned int blocks, AllocationFile& file,
                                                 const DriverExtentList& fork,
                                                 std::deque<BlockArea>& candidates)
    : m_remaining(blocks), m_file(file), m_candidates(candidates) {
  if (blocks == 0 || blocks > file.FreeBits()) ThrowCorrupted(COMMON_LOCATION, "allocation file", File::kSingle, "%u blocks asked for with %u free", blocks, file.FreeBits());
  m_candidates.clear();
  const unsigned int total = file.m_bitmap.BitCount();
  const BlockArea volume(0, total - 1);
  if (fork.ExtentCount() == 0) {
    m_candidates.push_back(volume);
    return;
  }
  // A fork grows first after its last extent, then before its first.
  const BlockArea last = hfsplus_allocation_cpp::AreaOf(fork[fork.ExtentCount() - 1]).IntersectionWith(volume, AreaTouch::kShared);
  if (last.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "extent", fork[fork.ExtentCount() - 1].startBlock.Get(), "past the volume's %u blocks", total);
  if (last.Last() < volume.Last()) m_candidates.emplace_back(last.Last() + 1, volume.Last());
  const BlockArea first = hfsplus_allocation_cpp::AreaOf(fork[0]).IntersectionWith(volume, AreaTouch::kShared);
  if (first.IsEmpty()) ThrowCorrupted(COMMON_LOCATION, "extent", fork[0].startBlock.Get(), "past the volume's %u blocks", total);
  if (first.First() > 0) m_candidates.emplace_back(0, first.First() - 1);
}

void AllocationFile::SearchFreeSpace::DoNow(unsigned int rounding) {
  m_piece = BlockArea();
  if (m_candidates.empty() || m_remaining == 0) return;
  BlockArea piece = m_file.m_bitmap.FindFreeArea(m_remaining, m_candidates.front());
  if (piece.IsEmpty()) return;
  unsigned int length = piece.Length();
  if (length > m_remaining) length = m_remaining;
  if (rounding != kNoRounding && rounding != 0) length -= length % rounding;
  if (length == 0) return;
  piece = BlockArea::FromLength(piece.First(), length);
  m_file.m_bitmap.Set(piece, true);
  m_file.m_pieces.Add(piece);
  m_remaining -= length;
  m_piece = piece;
}

void AllocationFile::SearchFreeSpace::operator++(int) {
  if (m_remaining == 0 || m_candidates.empty()) return;
  BlockArea& front = m_candidates.front();
  if (!m_piece.IsEmpty()) {
    if (front.IntersectionWith(m_piece, AreaTouch::kShared) != m_piece) ThrowCorrupted(COMMON_LOCATION, "allocation block", m_piece.First(), "a piece outside the area searched");
    if (m_piece.Last() >= front.Last()) {
      m_candidates.pop_front();
    } else {
      front = BlockArea(m_piece.Last() + 1, front.Last());
    }
    m_piece = BlockArea();
  } else {
    m_candidates.pop_front();
  }
}

// --- AllocationFile ---

AllocationFile::AllocationFile(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap,
                               HFSPlusVolumeHeader* header, const unsigned char* image, unsigned int imageBytes)
    : SpecialFile(kAllocationFileId, driver, journal, header, remap),
      m_bitmap(image, imageBytes, header->TotalBlocks()),
      m_loaded(image != nullptr) {
  if (header->TotalBlocks() == 0) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "no allocation blocks");
  driver->SetConsistent(HFSPlusDriver::kAllocationConsistent, true);
}

void AllocationFile::CheckUsable(bool writes) const {
  if (writes && m_driver->IsReadOnly()) hfsplus_allocation_cpp::ThrowReadOnly(COMMON_LOCATION);
  if (!IsProperlyInitialized() || !m_loaded) ThrowCorrupted(COMMON_LOCATION, "allocation file", File::kSingle, "not loaded");
}

void AllocationFile::LoadBitmap() {
  if (!IsProperlyInitialized()) ThrowCorrupted(COMMON_LOCATION, "allocation file", File::kSingle, "not set up");
  if (m_loaded) return;
  const unsigned int bytes = BytesOfBitmap();
  if (static_cast<unsigned long long>(bytes) > static_cast<unsigned long long>(Size()))
    throw Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  unsigned long done = 0;
  Read(m_bitmap.Bytes(), 0, bytes, done);
  if (done != bytes) throw Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  m_bitmap.Initialize();
  m_loaded = true;
}

void AllocationFile::SetDirty() {
  m_driver->SetConsistent(HFSPlusDriver::kAllocationConsistent, false);
  SpecialFile::SetDirty();
}

void AllocationFile::Flush() {
  if (!IsProperlyInitialized() || !m_loaded) ThrowCorrupted(COMMON_LOCATION, "allocation file", File::kSingle, "not loaded");
  if (!m_dirty) return;
  if (m_driver->IsReadOnly()) {
    m_dirty = false;
    return;
  }
  HFSPlusVolumeHeader& header = *Header();
  const unsigned int first = m_bitmap.UsedCount() == m_bitmap.BitCount() ? m_bitmap.BitCount() : m_bitmap.FindZero();
  header.Image().nextAllocation.Set(first);
  header.SetModifyDate();
  const unsigned int bytes = BytesOfBitmap();
  if (static_cast<unsigned long long>(bytes) > static_cast<unsigned long long>(Size()))
    throw Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  unsigned long done = 0;
  Write(m_bitmap.Bytes(), 0, bytes, done);
  if (done != bytes) throw Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR);
  JournaledFileSystemObject::Flush();
  m_driver->SetConsistent(HFSPlusDriver::kAllocationConsistent, true);
  m_dirty = false;
}

void AllocationFile::Free(const DriverExtentList& list) {
  CheckUsable(true);
  if (list.ExtentCount() == 0) return;
  const unsigned int usedBefore = m_bitmap.UsedCount();
  for (unsigned int i = 0; i < list.ExtentCount(); ++i) {
    const tHFSPlusExtentDescriptor& e = list[i];
    if (e.startBlock.Get() == 0 || e.blockCount.Get() == 0) continue;
    m_bitmap.Set(hfsplus_allocation_cpp::AreaOf(e), false);
  }
  // Only the bits actually cleared give free space back: blocks freed twice
  // must not inflate the header's count.
  const unsigned long long cleared = usedBefore - m_bitmap.UsedCount();
  HFSPlusVolumeHeader& header = *Header();
  const unsigned long long free = header.Image().freeBlocks.Get();
  if (free + cleared > header.TotalBlocks()) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "%llu free blocks of %u", free + cleared, header.TotalBlocks());
  header.Image().freeBlocks.Set(static_cast<std::uint32_t>(free + cleared));
  if (cleared != 0) SetDirty();
}

void AllocationFile::RunLoop(SearchFreeSpace& search, unsigned int rounding) {
  while (!search.IsOver()) {
    search.DoNow(rounding);
    search++;
  }
}

void AllocationFile::ReleasePieces() {
  for (unsigned int i = 0; i < m_pieces.ExtentCount(); ++i) {
    const tHFSPlusExtentDescriptor& e = m_pieces[i];
    m_bitmap.Set(BlockArea::FromLength(e.startBlock.Get(), e.blockCount.Get()), false);
  }
  m_pieces.Clear();
  m_candidates.clear();
}

void AllocationFile::CommitPieces(DriverExtentList& target) {
  const unsigned int taken = m_pieces.TotalBlocks();
  target.Add(m_pieces);
  target.AndUniteNeighbouringExtents();
  HFSPlusVolumeHeader& header = *Header();
  const unsigned int free = header.Image().freeBlocks.Get();
  if (free < taken) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "%u free blocks where %u are taken", free, taken);
  header.Image().freeBlocks.Set(free - taken);
}

void AllocationFile::Done() {
  m_pieces.Clear();
  m_candidates.clear();
}

bool AllocationFile::Allocate(unsigned int fileId, unsigned int count, DriverExtentList& list) {
  CheckUsable(true);
  if (IsSpecialFile(fileId)) ThrowUnsupported(COMMON_LOCATION);
  m_pieces.Clear();
  if (count == 0 || count > FreeBits()) return false;
  SearchFreeSpace search(count, *this, list, m_candidates);
  RunLoop(search, SearchFreeSpace::kNoRounding);
  if (search.Remaining() != 0) {
    ReleasePieces();
    return false;
  }
  CommitPieces(list);
  SetDirty();
  Done();
  return true;
}

unsigned int AllocationFile::GrowthStep(const SpecialFile& file, unsigned int blockSize) {
  if (blockSize == 0) ThrowCorrupted(COMMON_LOCATION, "volume header", File::kSingle, "block size 0");
  const unsigned long long clump = file.DataFork().clumpSize.Get();
  const unsigned int perNode = file.BlocksPerNode();
  const unsigned long long node = perNode == SearchFreeSpace::kNoRounding || perNode == 0 ? 1 : perNode;
  unsigned long long blocks = (clump + blockSize - 1) / blockSize;
  blocks = (blocks + node - 1) / node * node;
  if (blocks < node) blocks = node;
  if (blocks > 0xFFFFFFFFull) ThrowCorrupted(COMMON_LOCATION, "special file", file.FileId(), "a growth step of %llu blocks", blocks);
  return static_cast<unsigned int>(blocks);
}

bool AllocationFile::Allocate(SpecialFile& file) {
  CheckUsable(true);
  if (file.FileId() == kAllocationFileId) ThrowUnsupported(COMMON_LOCATION);
  if (file.FileId() == kExtentsFileId && file.Extents().ExtentCount() > 7) return false;
  m_pieces.Clear();
  const unsigned int g = GrowthStep(file, Header()->BlockSize());
  // A volume too full for one more step is a full disk, not damage.
  if (g > FreeBits()) return false;
  SearchFreeSpace search(g, *this, file.Extents(), m_candidates);
  RunLoop(search, file.BlocksPerNode());
  const bool fits = search.Remaining() == 0 &&
                    (file.FileId() != kExtentsFileId ||
                     static_cast<unsigned long long>(m_pieces.ExtentCount()) + file.Extents().ExtentCount() <= 8);
  if (!fits) {
    ReleasePieces();
    return false;
  }
  CommitPieces(file.Extents());
  SetDirty();
  Done();
  return true;
}

const DriverExtentList& AllocationFile::DefragmentAndAllocate(unsigned int fileId, unsigned int count,
                                                                    const DriverExtentList& list) {
  CheckUsable(true);
  if (IsSpecialFile(fileId)) ThrowUnsupported(COMMON_LOCATION);
  m_pieces.Clear();
  m_result.Clear();
  const unsigned long long c = static_cast<unsigned long long>(count) + list.TotalBlocks();
  if (c == 0 || c > FreeBits()) return m_result;
  SearchFreeSpace search(static_cast<unsigned int>(c), *this, m_result, m_candidates);
  RunLoop(search, SearchFreeSpace::kNoRounding);
  if (search.Remaining() != 0) {
    ReleasePieces();
    return m_result;
  }
  CommitPieces(m_result);
  Free(list);
  SetDirty();
  Done();
  return m_result;
}

const DriverExtentList& AllocationFile::DefragmentAndAllocate(SpecialFile& file) {
  CheckUsable(true);
  if (file.FileId() == kAllocationFileId) ThrowUnsupported(COMMON_LOCATION);
  m_pieces.Clear();
  m_result.Clear();
  const unsigned long long c =
      static_cast<unsigned long long>(GrowthStep(file, Header()->BlockSize())) + file.Extents().TotalBlocks();
  if (c == 0 || c > FreeBits()) return m_result;
  SearchFreeSpace search(static_cast<unsigned int>(c), *this, m_result, m_candidates);
  RunLoop(search, file.BlocksPerNode());
  if (search.Remaining() != 0 || (file.FileId() == kExtentsFileId && m_pieces.ExtentCount() > 8)) {
    ReleasePieces();
    return m_result;
  }
  CommitPieces(m_result);
  Free(file.Extents());
  SetDirty();
  Done();
  return m_result;
}

}  // namespace hfsplus
