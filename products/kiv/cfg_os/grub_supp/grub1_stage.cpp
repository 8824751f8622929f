#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/endian.h"
#include "common/text_table.h"
#include "fdisk/ver2c/format_message.h"
#include "fdisk/ver2c/mbr/mbr_format.h"
#include "fdisk/ver2c/ps_driver.h"
#include "file/file.h"
#include "file/file_error.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv {

namespace grub1_stage_cpp { namespace {

Common::Error InvalidStage(unsigned long long location) {
  return Common::Error(location, kKivGrubStage, TEXT_KIV_GRUB1_INVALID_STAGE);
}

Common::WString Widen(const std::string& text) {
  Common::WString wide;
  for (unsigned char c : text) wide.push_back(c);
  return wide;
}

} }  // namespace grub1_stage_cpp

namespace Grub1 {

unsigned int MBR::StageSector() const { return Common::LoadLE32(bytes.data() + kStageSector); }
unsigned int MBR::StageSegment() const { return Common::LoadLE16(bytes.data() + kStageSegment); }

bool MBR::Check() const {
  if (Common::LoadLE16(bytes.data() + kSignature) != 0xAA55) return false;
  if (bytes[0] != 0xEB || bytes[1] != 0x48 || bytes[2] != 0x90) return false;
  // "GRUB " wholly inside the code: a start from 0x4A to 0x1B3.
  static_assert(kCodeEnd - kCodeBegin == 0x16E);
  return Memstr(bytes.data() + kCodeBegin, "GRUB ", static_cast<int>(kCodeEnd - kCodeBegin));
}

}  // namespace Grub1

grub_stage_extent grub_stage_extent::Decode(const unsigned char* p) {
  grub_stage_extent extent;
  extent.start = Common::LoadLE32(p);
  extent.len = Common::LoadLE16(p + 4);
  extent.segment = Common::LoadLE16(p + 6);
  return extent;
}

void grub_stage_extent::Encode(unsigned char* p) const {
  Common::StoreLE32(p, start);
  Common::StoreLE16(p + 4, len);
  Common::StoreLE16(p + 6, segment);
}

bool IsValidPathSymbol(unsigned char c) { return c > 0x20 && c != 0x7F; }

const std::string& GetStage2Filename() {
  static const std::string name = "stage2";
  return name;
}

bool StageHeader::IsStage2() const {
  const unsigned char* jump = m_content + kOffset;
  return jump[0] == 0xEA && jump[1] == 0x70 && jump[2] == 0x82 && m_content[kStageId] == 0;
}

bool StageHeader::IsStage1_5() const {
  const unsigned char* jump = m_content + kOffset;
  const unsigned char id = m_content[kStageId];
  return jump[0] == 0xEA && jump[1] == 0x70 && jump[2] == 0x22 && id >= 1 && id <= 10;
}

unsigned int StageHeader::InstallPartition() const { return Common::LoadLE32(m_content + kInstallPartition); }

unsigned int StageHeader::VersionEnd() const {
  for (unsigned int at = kVersionString; at < kStageHeaderEnd; ++at)
    if (m_content[at] == 0) return at;
  return 0;
}

std::string StageHeader::PathAt(unsigned int from) const {
  unsigned int at = from;
  while (at < kStageHeaderEnd && !IsValidPathSymbol(m_content[at])) ++at;
  std::string path;
  while (at < kStageHeaderEnd && IsValidPathSymbol(m_content[at])) path.push_back(static_cast<char>(m_content[at++]));
  return path;
}

std::string StageHeader::GetConfigPath() const {
  const unsigned int end = VersionEnd();
  if (end == 0) return std::string();
  return PathAt(end + 1);
}

unsigned int StageHeader::GetStage2Device() const {
  const unsigned int end = VersionEnd();
  if (end == 0 || end + 5 > kStageHeaderEnd) return 0;
  return Common::LoadLE32(m_content + end + 1);
}

std::string StageHeader::GetStage2Path() const {
  const unsigned int end = VersionEnd();
  if (end == 0 || end + 5 > kStageHeaderEnd) return std::string();
  return PathAt(end + 5);
}

DiskHelper::Chunk MakeDiskChunk(const grub_stage_extent& extent) { return DiskHelper::Chunk{extent.start, extent.len}; }

DiskHelper::Chunk MakeMemoryChunk(const grub_stage_extent& extent, unsigned int sectorSize) {
  return DiskHelper::Chunk{static_cast<unsigned long long>(extent.segment) * 16,
                           static_cast<unsigned long long>(extent.len) * sectorSize};
}

// ---------------------------------------------------------------------------

BootImage::BootImage(const disk_info& disk, const partition_info* partition)
    : m_disk(disk.Clone()), m_partition(partition ? partition->Clone() : nullptr) {
  if (!m_disk) throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
}

void BootImage::CheckExtentsFit() const {
  if (m_extents.empty()) return;
  // Counted from where the stage's first sector is loaded.
  const unsigned long long load = static_cast<unsigned long long>(m_extents.front().segment) * 16;
  if (load >= kStageMemoryEnd) throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
  const unsigned long long room = kStageMemoryEnd - load;
  unsigned long long total = 0;
  for (const grub_stage_extent& extent : m_extents) {
    const DiskHelper::Chunk memory = MakeMemoryChunk(extent, kStageSectorSize);
    if (memory.begin + memory.size > kStageMemoryEnd) throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
    total += memory.size;
    if (total > room) throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
  }
}

std::unique_ptr<BootImage> BootImage::CreateStage15FromDisk(const Grub1::MBR& mbr, disk_info& disk) {
  auto image = std::make_unique<BootImage>(disk, nullptr);
  grub_stage_extent first;
  first.start = mbr.StageSector();
  first.len = 1;
  first.segment = static_cast<unsigned short>(mbr.StageSegment());
  image->m_extents.push_back(first);
  if (disk.GetSectorSize() != kStageSectorSize) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_INVALID_SECTOR_SIZE);
  }
  // A stage sector past the disk's end is refused here rather than handed
  // to a device that may answer with whatever lies there.
  if (first.start >= disk.GetSize()) throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
  std::array<unsigned char, kStageSectorSize> sector{};
  Common::Error error = disk.IoOp(Fdisk::DiskOpRead, first.start, sector.data(), 1);
  if (error.Failed()) throw error;
  for (unsigned int at = kStageSectorSize - grub_stage_extent::kSize;; at -= grub_stage_extent::kSize) {
    const grub_stage_extent extent = grub_stage_extent::Decode(sector.data() + at);
    if (extent.IsLast()) break;
    image->m_extents.push_back(extent);
    if (at == 0) break;
  }
  image->CheckExtentsFit();
  return image;
}

void BootImage::LoadFromFile(unsigned int segment, const std::string& name) {
  DoMessage<const unsigned short*>(Common::WString(TEXT_KIV_GRUB1_STAGE2_LOCATION), grub1_stage_cpp::Widen(name));
  if (!m_partition) throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_NOT_FOUND), name);
  GrubPartitionHelper helper(m_partition.get());
  std::string found;
  std::unique_ptr<ri_file> file = helper.FindFile(name, found);
  if (!file) throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_NOT_FOUND), name);
  m_path = found;
  const unsigned long long sectorSize = m_disk->GetSectorSize();
  if (sectorSize == 0 || sectorSize % 16 != 0) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_INVALID_SECTOR_SIZE);
  }
  const long long size = file->Size();
  if (size < 0) {
    Common::Error cause = file->GetError();
    throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION).AddSuberror(cause);
  }
  // The whole file must fit where stage1 loads it; a larger one is refused
  // before its sectors are asked for.
  const unsigned long long load = static_cast<unsigned long long>(segment) * 16;
  if (segment > 0xFFFF || load >= kStageMemoryEnd ||
      static_cast<unsigned long long>(size) > kStageMemoryEnd - load) {
    throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
  }
  m_extents = ExtentsOfFile(helper, *file, segment, static_cast<unsigned long long>(size));
}

std::vector<grub_stage_extent> BootImage::ExtentsOfFile(const GrubPartitionHelper& helper, ri_file& file,
                                                        unsigned int segment, unsigned long long size) const {
  const unsigned long long sectorSize = m_disk->GetSectorSize();
  if (sectorSize == 0 || sectorSize % 16 != 0) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_INVALID_SECTOR_SIZE);
  }
  // The driver's answers are checked like a block list read from disk: a
  // sector outside the partition or the disk is never taken.
  const DiskHelper::Chunk whole = helper.GetWholePartition();
  const unsigned long long diskSize = m_disk->GetSize();
  std::vector<grub_stage_extent> extents;
  for (unsigned long long o = 0; o < size; o += sectorSize) {
    const unsigned long long sector = helper.GetFileSectorOnDisk(file, static_cast<long long>(o));
    if (sector > 0xFFFFFFFFull || sector >= diskSize ||
        (whole.size != 0 && (sector < whole.begin || sector - whole.begin >= whole.size))) {
      throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION);
    }
    if (extents.size() >= 2) {
      grub_stage_extent& last = extents.back();
      if (sector == static_cast<unsigned long long>(last.start) + last.len) {
        // A run is 16 bits long; it is never wrapped.
        if (last.len == 0xFFFF) throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
        ++last.len;
        continue;
      }
    }
    const unsigned long long extentSegment = segment + o / 16;
    if (extentSegment > 0xFFFF) throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
    grub_stage_extent extent;
    extent.start = static_cast<unsigned int>(sector);
    extent.len = 1;
    extent.segment = static_cast<unsigned short>(extentSegment);
    extents.push_back(extent);
  }
  return extents;
}

const unsigned char* BootImage::GetCachedContent() const {
  if (m_content.empty()) {
    if (m_partition) {
      GrubPartitionHelper helper(m_partition.get());
      std::unique_ptr<ri_file> file = helper.GetFile(m_path);
      if (!file) {
        throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_NOT_FOUND), m_path);
      }
      const long long size = file->Size();
      if (size < 0) {
        Common::Error cause = file->GetError();
        throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION).AddSuberror(cause);
      }
      const unsigned long long load =
          m_extents.empty() ? 0 : static_cast<unsigned long long>(m_extents.front().segment) * 16;
      if (load >= kStageMemoryEnd || static_cast<unsigned long long>(size) > kStageMemoryEnd - load) {
        throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
      }
      if (size > 0) {
        m_content.assign(static_cast<size_t>(size), 0);
        unsigned long long got = 0;
        while (got < m_content.size()) {
          unsigned long done = 0;
          file->Read(m_content.data() + got, static_cast<unsigned long>(m_content.size() - got), done);
          if (done == 0 || file->IsErrorPending()) break;
          got += done;
        }
        if (got < m_content.size() && !file->IsErrorPending()) {
          file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
        }
        if (file->IsErrorPending()) {
          Common::Error cause = file->GetError();
          m_content.resize(static_cast<size_t>(got));
          throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION).AddSuberror(cause);
        }
      }
    } else {
      CheckExtentsFit();
      CheckExtentsPlace();
      std::vector<DiskHelper::Chunk> runs;
      runs.reserve(m_extents.size());
      for (const grub_stage_extent& extent : m_extents) runs.push_back(MakeDiskChunk(extent));
      DiskHelper(m_disk.get()).ReadFragmentedData(runs, m_content);
    }
  }
  if (m_content.size() < kStageHeaderEnd) throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
  if (m_cache.empty()) m_cache = m_content;
  return m_cache.data();
}

bool BootImage::IsValid() const {
  using Helper = ChunksHelper<DiskHelper::Chunk>;
  auto byBegin = [](const DiskHelper::Chunk& a, const DiskHelper::Chunk& b) { return a.begin < b.begin; };
  std::vector<DiskHelper::Chunk> disk;
  std::vector<DiskHelper::Chunk> memory;
  const unsigned int sectorSize = m_disk->GetSectorSize();
  for (const grub_stage_extent& extent : m_extents) {
    disk.push_back(MakeDiskChunk(extent));
    memory.push_back(MakeMemoryChunk(extent, sectorSize));
  }
  std::sort(disk.begin(), disk.end(), byBegin);
  for (size_t i = 1; i < disk.size(); ++i)
    if (Helper::AreChunksOverlapped(disk[i - 1], disk[i])) return false;
  std::sort(memory.begin(), memory.end(), byBegin);
  for (size_t i = 1; i < memory.size(); ++i)
    if (Helper::AreChunksOverlapped(memory[i - 1], memory[i]) || Helper::AreChunksSparsed(memory[i - 1], memory[i]))
      return false;
  return true;
}

std::string BootImage::GetConfigPath() const {
  const StageHeader header(GetCachedContent());
  std::string path = RemoveGrubDevice(header.GetConfigPath());
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

// ---------------------------------------------------------------------------
// Writing stages.

namespace grub1_stage_cpp { namespace {

constexpr unsigned int kSlots = kStageSectorSize / grub_stage_extent::kSize;
constexpr unsigned int kStage1_5Segment = 0x200;
constexpr unsigned int kStage2Segment = 0x800;
constexpr unsigned int kOwnDrive = 0xFF;

// Slot 1 is the last 8 bytes of the sector, slot 64 the first.
unsigned char* Slot(unsigned char* first, unsigned int slot) {
  return first + kStageSectorSize - slot * grub_stage_extent::kSize;
}

bool SlotIsZero(const unsigned char* first, unsigned int slot) {
  const unsigned char* p = first + kStageSectorSize - slot * grub_stage_extent::kSize;
  for (unsigned int i = 0; i < grub_stage_extent::kSize; ++i)
    if (p[i] != 0) return false;
  return true;
}

Common::WString FormatNumbers(const Common::WString& templateText, std::initializer_list<unsigned int> numbers) {
  Fdisk::FormatMessage message(templateText.c_str());
  for (unsigned int n : numbers) message << n;
  return Common::WString(message.Text().begin(), message.Text().end());
}

Common::Error InvalidLocation(unsigned long long location) {
  return Common::Error(location, kKivGrubStage, TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION);
}

// The offset of the zero byte that ends the version string; 0x270 when none.
unsigned int VersionEndOf(const unsigned char* cache) {
  for (unsigned int at = StageHeader::kVersionString; at < kStageHeaderEnd; ++at)
    if (cache[at] == 0) return at;
  return kStageHeaderEnd;
}

} }  // namespace grub1_stage_cpp

unsigned int BootImage::BlockListRoom(const unsigned char* first) {
  unsigned int slot = 1;
  while (slot <= grub1_stage_cpp::kSlots && !grub1_stage_cpp::SlotIsZero(first, slot)) ++slot;
  // No zero slot: the list has no end, and its area cannot be told from
  // the stage's code.
  if (slot > grub1_stage_cpp::kSlots) return 0;
  while (slot <= grub1_stage_cpp::kSlots && grub1_stage_cpp::SlotIsZero(first, slot)) ++slot;
  return slot - 1;
}

void BootImage::AffectStageLocation() {
  GetCachedContent();
  unsigned char* first = m_cache.data();
  const unsigned int room = BlockListRoom(first);
  if (room < m_extents.size()) throw grub1_stage_cpp::InvalidLocation(COMMON_LOCATION);
  std::memset(grub1_stage_cpp::Slot(first, room), 0, room * grub_stage_extent::kSize);
  // Extent 0 is the sector stage1 loads through the boot sector's fields.
  for (size_t i = 1; i < m_extents.size(); ++i) m_extents[i].Encode(grub1_stage_cpp::Slot(first, static_cast<unsigned int>(i)));
}

void BootImage::SetStageDevice(unsigned int drive, unsigned int index, bool keep) {
  GetCachedContent();
  unsigned char* cache = m_cache.data();
  const unsigned int own = m_disk->GetBiosNumber();
  const unsigned int d = drive == own ? grub1_stage_cpp::kOwnDrive : drive;
  auto counted = [own](unsigned int x) { return x == grub1_stage_cpp::kOwnDrive ? own - 0x80 : x; };
  const unsigned int w = counted(d) == own - 0x80 ? grub1_stage_cpp::kOwnDrive : d;
  const StageHeader header(cache);
  if (header.IsStage1_5()) {
    Common::StoreLE32(cache + StageHeader::kInstallPartition, GetDefaultGrubPartition());
    const unsigned int p = grub1_stage_cpp::VersionEndOf(cache);
    const bool stored = kStageHeaderEnd - p > 4;
    unsigned char device[4] = {0, 0, 0, 0};
    if (stored) std::memcpy(device, cache + p + 1, 4);
    if (counted(device[3]) != counted(d) || device[2] != index) {
      DoMessage(grub1_stage_cpp::FormatNumbers(Common::WString(TEXT_KIV_GRUB1_CHANGE_STAGE1_5_LOCATION), {device[3], device[2], w, index}));
      device[3] = static_cast<unsigned char>(w);
      device[2] = static_cast<unsigned char>(index);
    }
    if (stored) std::memcpy(cache + p + 1, device, 4);
    return;
  }
  if (!header.IsStage2()) throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
  const unsigned int storedDrive = cache[StageHeader::kInstallPartition + 3];
  const unsigned int storedIndex = cache[StageHeader::kInstallPartition + 2];
  if (counted(storedDrive) != counted(d) || storedIndex != index) {
    DoMessage(grub1_stage_cpp::FormatNumbers(Common::WString(TEXT_KIV_GRUB1_CHANGE_STAGE2_LOCATION), {storedDrive, storedIndex, w, index}));
    cache[StageHeader::kInstallPartition + 3] = static_cast<unsigned char>(w);
    cache[StageHeader::kInstallPartition + 2] = static_cast<unsigned char>(index);
  }
  const std::string current = header.GetConfigPath();
  const std::string plain = RemoveGrubDevice(current);
  if (current == plain && keep) return;
  // The device names the disk the menu lies on: GRUB counts BIOS disks from
  // 0x80, and the stage's own disk is hd0 as GRUB sees it at boot.
  unsigned int disk = 0;
  if (w != grub1_stage_cpp::kOwnDrive) {
    if (w < 0x80) throw grub1_stage_cpp::InvalidLocation(COMMON_LOCATION);
    disk = w - 0x80;
  }
  const std::string path = MakeGrubDevice(disk, index) + plain;
  const unsigned int p = grub1_stage_cpp::VersionEndOf(cache);
  if (p + path.size() + 2 > kStageHeaderEnd) {
    DebugTrace("Not enough space to place grub config path");
    return;
  }
  std::memcpy(cache + p + 1, path.data(), path.size());
  cache[p + 1 + path.size()] = 0;
}

void BootImage::CheckExtentsPlace() const {
  const unsigned long long diskSize = m_disk->GetSize();
  DiskHelper::Chunk whole{0, 0};
  if (m_partition) whole = GrubPartitionHelper(m_partition.get()).GetWholePartition();
  for (const grub_stage_extent& extent : m_extents) {
    const unsigned long long end = static_cast<unsigned long long>(extent.start) + extent.len;
    if (end > diskSize) throw grub1_stage_cpp::InvalidLocation(COMMON_LOCATION);
    if (whole.size != 0 && (extent.start < whole.begin || end - whole.begin > whole.size)) {
      throw grub1_stage_cpp::InvalidLocation(COMMON_LOCATION);
    }
  }
}

void BootImage::CommitChanges() {
  AffectStageLocation();
  if (m_cache.empty() ||
      (m_content.size() >= m_cache.size() && std::equal(m_cache.begin(), m_cache.end(), m_content.begin()))) {
    DebugTrace("Stage image is not changed");
    return;
  }
  DoMessage(Common::WString(TEXT_KIV_GRUB_COMMIT_LOADER_CHANGES));
  CheckExtentsPlace();
  if (!m_partition) {
    std::vector<DiskHelper::Chunk> runs;
    runs.reserve(m_extents.size());
    for (const grub_stage_extent& extent : m_extents) runs.push_back(MakeDiskChunk(extent));
    DiskHelper(m_disk.get()).WriteFragmentedData(runs, m_cache);
  } else {
    GrubPartitionHelper helper(m_partition.get());
    std::unique_ptr<rio_file> file = helper.GetFileForWriting(m_path);
    if (!file) {
      throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_NOT_FOUND), m_path);
    }
    // In place and never longer: the block list names the file's sectors,
    // and a new or longer file would lie elsewhere.
    const long long size = file->Size();
    if (size < 0 || static_cast<unsigned long long>(size) < m_cache.size()) {
      Common::Error cause = file->GetError();
      Common::Error error = grub1_stage_cpp::InvalidStage(COMMON_LOCATION);
      if (cause.Failed()) error.AddSuberror(cause);
      throw error;
    }
    // The block list must name the file's sectors before it is written over
    // them, and still after: a driver that moved the data would leave stage1
    // loading stale sectors.
    const unsigned int segment = m_extents.empty() ? 0 : m_extents.front().segment;
    if (ExtentsOfFile(helper, *file, segment, static_cast<unsigned long long>(size)) != m_extents) {
      throw grub1_stage_cpp::InvalidLocation(COMMON_LOCATION);
    }
    if (file->Rewind() != 0 && !file->IsErrorPending()) {
      file->SetError(Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
    }
    if (!file->IsErrorPending()) {
      unsigned long done = 0;
      file->Write(m_cache.data(), static_cast<unsigned long>(m_cache.size()), done);
      if (!file->IsErrorPending() && done < m_cache.size()) {
        file->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
      }
    }
    if (!file->IsErrorPending()) file->Flush();
    if (file->IsErrorPending()) {
      Common::Error cause = file->GetError();
      throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION).AddSuberror(cause);
    }
    // The sectors the file holds now must be those the block list names.
    if (ExtentsOfFile(helper, *file, segment, static_cast<unsigned long long>(size)) != m_extents) {
      throw grub1_stage_cpp::InvalidLocation(COMMON_LOCATION);
    }
  }
  m_content = m_cache;
  DebugTrace("Stage saved");
}

std::unique_ptr<BootImage> CreateStageInTrack0(disk_info& disk, partition_info& partition, const std::string& name) {
  GrubPartitionHelper helper(&partition);
  std::string found;
  std::unique_ptr<ri_file> file = helper.FindFile(name, found);
  if (!file) throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_NOT_FOUND), name);
  const long long size = file->Size();
  if (size < 0) {
    Common::Error cause = file->GetError();
    throw grub1_stage_cpp::InvalidStage(COMMON_LOCATION).AddSuberror(cause);
  }
  if (static_cast<unsigned long long>(size) < kStageHeaderEnd) {
    throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_INVALID_STRUCTURE), name);
  }
  const DiskHelper helperDisk(&disk);
  const DiskHelper::Chunk track = helperDisk.GetTrack0();
  const unsigned long long s = helperDisk.GetSectorSize();
  if (s == 0 || s % 16 != 0) throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_INVALID_SECTOR_SIZE);
  if (track.size > ~0ull / s || s * track.size < static_cast<unsigned long long>(size)) {
    throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_TOO_LARGE_TO_EMBED),
                             grub1_stage_cpp::Widen(name), static_cast<unsigned long long>(size));
  }
  const unsigned long long n = (static_cast<unsigned long long>(size) + s - 1) / s;
  // Track 0 is free only on an MBR disk, and only up to the first
  // partition: on GPT it holds the header and entries, and a partition may
  // start inside it.
  if (disk.GetSectorSize() != kStageSectorSize) {
    throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_INVALID_SECTOR_SIZE);
  }
  if (track.begin == 0 || !IsTrack0RunFree(disk, n)) throw grub1_stage_cpp::InvalidLocation(COMMON_LOCATION);

  std::vector<unsigned char> bytes(static_cast<size_t>(size), 0);
  unsigned long done = 0;
  file->Read(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
  if (!file->IsErrorPending() && done < bytes.size()) {
    file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  }
  if (file->IsErrorPending()) throw file->GetError();
  const StageHeader header(bytes.data());
  unsigned int segment = 0;
  if (header.IsStage1_5()) {
    segment = grub1_stage_cpp::kStage1_5Segment;
  } else if (header.IsStage2()) {
    segment = grub1_stage_cpp::kStage2Segment;
  } else {
    throw MakeFormattedError(COMMON_LOCATION, kKivGrubStage, Common::WString(TEXT_KIV_FILE_INVALID_STRUCTURE), name);
  }
  if (track.begin > 0xFFFFFFFFull) throw grub1_stage_cpp::InvalidLocation(COMMON_LOCATION);
  auto image = std::make_unique<BootImage>(disk, nullptr);
  image->m_extents.push_back(grub_stage_extent{static_cast<unsigned int>(track.begin), 1, static_cast<unsigned short>(segment)});
  if (n > 1) {
    image->m_extents.push_back(grub_stage_extent{static_cast<unsigned int>(track.begin + 1), static_cast<unsigned short>(n - 1),
                                                 static_cast<unsigned short>(segment + s / 16)});
  }
  image->m_cache = std::move(bytes);
  return image;
}

}  // namespace kiv
