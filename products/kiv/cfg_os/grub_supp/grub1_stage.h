#pragma once

// GRUB legacy's stages as they lie on disk: stage1 in the boot sector, the
// block list at the end of a stage's first sector, the header at the start
// of its second, and BootImage, one stage with its sectors and bytes.
//
// Everything here is read from disks and files that may be damaged or
// crafted: offsets stay inside the 512-byte sector and the header window,
// and a stage must fit the real-mode memory stage1 loads it into before
// any of it is allocated or read.

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/fwd.h"
#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

class GrubPartitionHelper;

// Stages are loaded below 640 KiB of real-mode memory.
constexpr unsigned long long kStageMemoryEnd = 0xA0000;
constexpr unsigned int kStageSectorSize = 512;
// The header of a stage, up to where every search in it stops.
constexpr unsigned int kStageHeaderEnd = 0x270;

namespace Grub1 {

// The boot device's first sector as stage1 leaves it.
struct MBR {
  std::array<unsigned char, 512> bytes{};

  static constexpr unsigned int kBootDrive = 0x40;
  static constexpr unsigned int kStageSector = 0x44;
  static constexpr unsigned int kStageSegment = 0x48;
  static constexpr unsigned int kCodeBegin = 0x4A;
  static constexpr unsigned int kCodeEnd = 0x1B8;  // exclusive
  static constexpr unsigned int kSignature = 0x1FE;

  unsigned int BootDrive() const { return bytes[kBootDrive]; }
  unsigned int StageSector() const;
  unsigned int StageSegment() const;
  // Stage1 of GRUB legacy: signature, jump, and "GRUB " inside its code.
  bool Check() const;
};
static_assert(sizeof(MBR) == 512);

}  // namespace Grub1

// One block-list entry: 8 bytes, start (4), len (2), segment (2).
struct grub_stage_extent {
  unsigned int start = 0;
  unsigned short len = 0;
  unsigned short segment = 0;

  static constexpr unsigned int kSize = 8;
  static grub_stage_extent Decode(const unsigned char* p);
  void Encode(unsigned char* p) const;

  bool IsLast() const { return len == 0; }
  bool IsUnused() const { return start == 0 && len == 0 && segment == 0; }
  friend bool operator==(const grub_stage_extent& a, const grub_stage_extent& b) {
    return a.start == b.start && a.len == b.len && a.segment == b.segment;
  }
};

// The header at content offset 0x200, read from a content at least
// kStageHeaderEnd bytes long.
struct StageHeader {
  static constexpr unsigned int kOffset = 0x200;
  static constexpr unsigned int kInstallPartition = 0x208;
  static constexpr unsigned int kStageId = 0x210;
  static constexpr unsigned int kVersionString = 0x212;

  explicit StageHeader(const unsigned char* content) : m_content(content) {}

  bool IsStage2() const;
  bool IsStage1_5() const;
  unsigned int InstallPartition() const;
  // After the version string: the configuration path of a stage2.
  std::string GetConfigPath() const;
  // After the version string of a stage1.5: the stage2 device (0 when it
  // does not fit) and the stage2 path.
  unsigned int GetStage2Device() const;
  std::string GetStage2Path() const;

 private:
  // Offset of the zero byte that ends the version string; 0 when none.
  unsigned int VersionEnd() const;
  std::string PathAt(unsigned int from) const;

  const unsigned char* m_content;
};

bool IsValidPathSymbol(unsigned char c);
constexpr unsigned int GetDefaultGrubPartition() { return 0xFFFFFFFF; }
const std::string& GetStage2Filename();

DiskHelper::Chunk MakeDiskChunk(const grub_stage_extent& extent);
DiskHelper::Chunk MakeMemoryChunk(const grub_stage_extent& extent, unsigned int sectorSize);

class BootImage {
 public:
  // A stage at its location on `disk`; `partition` is where its file lies,
  // null for a stage in raw sectors.
  BootImage(const disk_info& disk, const partition_info* partition);
  BootImage(const BootImage&) = delete;
  BootImage& operator=(const BootImage&) = delete;

  // The stage the boot sector points at, with the block list of its first
  // sector. Throws Common::Error.
  static std::unique_ptr<BootImage> CreateStage15FromDisk(const Grub1::MBR& mbr, disk_info& disk);
  // The extents of the stage file of that name, found in GRUB's directories
  // of the partition; the file's first byte loads at `segment`. Throws.
  void LoadFromFile(unsigned int segment, const std::string& name);
  // The working copy, read on first use. Throws.
  const unsigned char* GetCachedContent() const;
  bool IsValid() const;
  // The configuration path of a stage2, relative to its partition's root.
  std::string GetConfigPath() const;

  // Writes extents 1 onwards into the block list of the working copy's
  // first sector. Throws.
  void AffectStageLocation();
  // Makes the stage refer to partition `index` on the disk with BIOS number
  // `drive`; with `keep`, a stage2 configuration path naming no GRUB device
  // stays as it is. Throws.
  void SetStageDevice(unsigned int drive, unsigned int index, bool keep);
  // The stage's new place; the next commit writes it into the block list.
  void SetExtents(std::vector<grub_stage_extent> extents) { m_extents = std::move(extents); }
  // Writes the block list, then the working copy where the stage lies, when
  // it differs from what was read there. Throws.
  void CommitChanges();

  disk_info& GetDisk() const { return *m_disk; }
  partition_info* GetPartition() const { return m_partition.get(); }
  const std::string& GetPath() const { return m_path; }
  const std::vector<grub_stage_extent>& GetExtents() const { return m_extents; }
  const std::vector<unsigned char>& GetContent() const { return m_content; }
  const std::vector<unsigned char>& GetCache() const { return m_cache; }

  // Slots of the block-list area of a stage's first sector (512 bytes):
  // the present list and the zero slots below it. 0 when no slot is all
  // zero, since the list would then run into the stage's code.
  static unsigned int BlockListRoom(const unsigned char* first);

 private:
  friend std::unique_ptr<BootImage> CreateStageInTrack0(disk_info& disk, partition_info& partition,
                                                         const std::string& name);
  // Whether the extents' memory fits below kStageMemoryEnd.
  void CheckExtentsFit() const;
  // Whether every extent lies on the disk (and, for a file, inside its
  // partition). Throws TEXT_KIV_GRUB1_STAGE_INVALID_LOCATION.
  void CheckExtentsPlace() const;
  // The extents of the file's sectors through GSEC, its first byte at
  // `segment`. Throws.
  std::vector<grub_stage_extent> ExtentsOfFile(const GrubPartitionHelper& helper, ri_file& file,
                                               unsigned int segment, unsigned long long size) const;

  std::unique_ptr<disk_info> m_disk;
  std::unique_ptr<partition_info> m_partition;
  std::string m_path;
  std::vector<grub_stage_extent> m_extents;
  mutable std::vector<unsigned char> m_content;
  mutable std::vector<unsigned char> m_cache;
};

// The stage file `name` of `partition` as a new image in track 0 of `disk`,
// from sector 1 on; nothing is written until its commit. Only an MBR disk
// whose first partition starts after the whole stage is accepted. Throws.
std::unique_ptr<BootImage> CreateStageInTrack0(disk_info& disk, partition_info& partition, const std::string& name);

}  // namespace kiv
