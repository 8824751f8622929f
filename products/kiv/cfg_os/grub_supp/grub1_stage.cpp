#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/file.h"
#include "file/file_error.h"
#include "products/kiv/cfg_os/grub_supp/grub_errors.h"
#include "products/kiv/cfg_os/grub_supp/grub_partition_helper.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/supp.h"

namespace kiv {

namespace {

Common::Error InvalidStage(unsigned long long location) {
  return Common::Error(location, kKivGrubStage, TEXT_KIV_GRUB1_INVALID_STAGE);
}

Common::WString Widen(const std::string& text) {
  Common::WString wide;
  for (unsigned char c : text) wide.push_back(c);
  return wide;
}

}  // namespace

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
  if (load >= kStageMemoryEnd) throw InvalidStage(COMMON_LOCATION);
  const unsigned long long room = kStageMemoryEnd - load;
  unsigned long long total = 0;
  for (const grub_stage_extent& extent : m_extents) {
    const DiskHelper::Chunk memory = MakeMemoryChunk(extent, kStageSectorSize);
    if (memory.begin + memory.size > kStageMemoryEnd) throw InvalidStage(COMMON_LOCATION);
    total += memory.size;
    if (total > room) throw InvalidStage(COMMON_LOCATION);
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
  if (first.start >= disk.GetSize()) throw InvalidStage(COMMON_LOCATION);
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
  DoMessage<const unsigned short*>(Common::WString(TEXT_KIV_GRUB1_STAGE2_LOCATION), Widen(name));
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
    throw InvalidStage(COMMON_LOCATION).AddSuberror(cause);
  }
  // The whole file must fit where stage1 loads it; a larger one is refused
  // before its sectors are asked for.
  const unsigned long long load = static_cast<unsigned long long>(segment) * 16;
  if (segment > 0xFFFF || load >= kStageMemoryEnd ||
      static_cast<unsigned long long>(size) > kStageMemoryEnd - load) {
    throw InvalidStage(COMMON_LOCATION);
  }
  for (unsigned long long o = 0; o < static_cast<unsigned long long>(size); o += sectorSize) {
    const unsigned long long sector = helper.GetFileSectorOnDisk(*file, static_cast<long long>(o));
    if (sector > 0xFFFFFFFFull) {
      throw Common::Error(COMMON_LOCATION, kKivGrubStage, TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION);
    }
    if (m_extents.size() >= 2) {
      grub_stage_extent& last = m_extents.back();
      if (sector == static_cast<unsigned long long>(last.start) + last.len) {
        // A run is 16 bits long; it is never wrapped.
        if (last.len == 0xFFFF) throw InvalidStage(COMMON_LOCATION);
        ++last.len;
        continue;
      }
    }
    const unsigned long long extentSegment = segment + o / 16;
    if (extentSegment > 0xFFFF) throw InvalidStage(COMMON_LOCATION);
    grub_stage_extent extent;
    extent.start = static_cast<unsigned int>(sector);
    extent.len = 1;
    extent.segment = static_cast<unsigned short>(extentSegment);
    m_extents.push_back(extent);
  }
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
        throw InvalidStage(COMMON_LOCATION).AddSuberror(cause);
      }
      const unsigned long long load =
          m_extents.empty() ? 0 : static_cast<unsigned long long>(m_extents.front().segment) * 16;
      if (load >= kStageMemoryEnd || static_cast<unsigned long long>(size) > kStageMemoryEnd - load) {
        throw InvalidStage(COMMON_LOCATION);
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
          throw InvalidStage(COMMON_LOCATION).AddSuberror(cause);
        }
      }
    } else {
      CheckExtentsFit();
      std::vector<DiskHelper::Chunk> runs;
      runs.reserve(m_extents.size());
      for (const grub_stage_extent& extent : m_extents) runs.push_back(MakeDiskChunk(extent));
      DiskHelper(m_disk.get()).ReadFragmentedData(runs, m_content);
    }
  }
  if (m_content.size() < kStageHeaderEnd) throw InvalidStage(COMMON_LOCATION);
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

}  // namespace kiv
