#pragma once

// The relocation engine's view of the two volumes of one HFS+ resize: the
// source as it lies on the disk (past) and the target as it will lie
// (future), whose partitions may share sectors. It converts block numbers
// between the two, sizes and places the target's special files, builds the
// volume scheme with its free-space lists, and moves every sector through
// one sector-aligned 64 KiB buffer.
//
// Reads of the source go through its journal, so committed transactions
// still in the journal are seen. Every write of the resize into sectors of
// the source partition first takes those sectors out of the journal's
// replay map: from then on the disk holds the newer bytes.

#include "resizer/aligned_buffer.h"
#include "resizer/hfsplus/area_limits.h"
#include "resizer/hfsplus/extents_descriptor_array.h"
#include "resizer/hfsplus/fs_hfsplus.h"
#include "resizer/hfsplus/volume_scheme.h"

namespace resizer {

enum class SpecialFileType : unsigned int {
  Allocation = 0,
  JournalInfoBlock = 1,
  JournalBuffer = 2,
  ExtentsOverflow = 3,
  Catalog = 4,
  Attributes = 5,
  Startup = 6,
  NotSpecial = 7,
};

// Convert: every byte that passes is bit-reversed (the allocation file's
// on-disk order against the in-memory bitmap's).
enum class ConvertOrNot : unsigned int { Convert = 0, NoConvert = 1 };
enum class DisplayOrNot : unsigned int { Display = 0, NoDisplay = 1 };

namespace hfsplus {
// What one resize knows of its own volume that classifying a file needs: the
// catalog node IDs of the two journal files (0 until the journal files are
// built). Each resize keeps its own, so resizes and label changes of other
// volumes on other threads never see them.
struct ResizeContext {
  unsigned int journalInfoBlockFileId = 0;
  unsigned int journalFileId = 0;
};
}  // namespace hfsplus

class HFSPlusRawVolumeManipulator {
 public:
  static constexpr unsigned int kBufferBytes = 65536;
  static constexpr unsigned int kNoBlock = 0xFFFFFFFFu;

  HFSPlusRawVolumeManipulator(HFSPlusProcessor& source, HFSPlusProcessor& target);
  HFSPlusRawVolumeManipulator(const HFSPlusRawVolumeManipulator&) = delete;
  HFSPlusRawVolumeManipulator& operator=(const HFSPlusRawVolumeManipulator&) = delete;
  virtual ~HFSPlusRawVolumeManipulator() = default;

  // Sectors per allocation block (of the source; both volumes share it).
  unsigned int BlockSize() const;
  unsigned int SectorSize(VolumeState state) const;
  unsigned int SrcBlockCount() const;
  unsigned int DestBlockCount() const;
  unsigned int DestFreeBlockCount() const;
  unsigned int DataClumpSize() const;
  bool IsVolumesNotIntersectReally() const;
  // A label change: the volume is its own source and target, every block
  // keeps its number.
  bool IsOneVolume() const { return &source == &target; }
  unsigned int VolumeHeaderBlockCount() const;
  void CheckSectorsCopied() const;

  unsigned int AllocationFileBlockCountForFutureVolume() const;
  unsigned int JournalInfoBlockBlockCountForFutureVolume() const;
  unsigned int JournalBufferBlockCountForFutureVolume() const;
  unsigned int ExtentsOverflowFileBlockCountForFutureVolume() const;
  unsigned int CatalogFileBlockCountForFutureVolume() const;
  unsigned int AttributesFileBlockCountForFutureVolume() const;
  unsigned int StartupFileBlockCountForFutureVolume() const;
  unsigned int BlockCountForFutureVolume(SpecialFileType type) const;
  unsigned int SpecialFilesBlockCount() const;
  hfsplus::BlockRange GetPlaceInFutureFor(SpecialFileType type) const;

  unsigned int ConvertPastVolumeBlockToFutureVolume(unsigned int block) const;
  hfsplus::BlockRange ConvertPastAreaLimitsToFuture(const hfsplus::BlockRange& limits) const;
  hfsplus::BlockRange ConvertFutureAreaLimitsToPast(const hfsplus::BlockRange& limits) const;
  void ConvertFromPastToFuture(hfsplus::ExtentsDescriptorArray& extents) const;

  // Each moves min(count, BufferSectors()) sectors through the buffer and
  // returns that number.
  unsigned int ReadFromSource(unsigned long long sector, unsigned int count);
  unsigned int ReadFromDestination(unsigned long long sector, unsigned int count);
  unsigned int WriteToSource(unsigned long long sector, unsigned int count);
  unsigned int WriteToDestination(unsigned long long sector, unsigned int count, DisplayOrNot display);

  void CopyToBackupPlace(const hfsplus::AreaLimitsPair<unsigned int>& pair, VolumeState state);
  void CopyToNewPlace(const hfsplus::AreaLimitsPair<unsigned int>& pair, VolumeState state);
  void CopyToDestinationPlace(const hfsplus::AreaLimitsPair<unsigned int>& pair, VolumeState state,
                              DisplayOrNot display);

  void ReadBytesToBuffer(unsigned int block, unsigned int offset, unsigned char* out, unsigned int length,
                         VolumeState state, ConvertOrNot convert);
  void WriteBytesFromBuffer(hfsplus::ExtentsDescriptorArray& extents, unsigned int fileBlock, unsigned int offset,
                            const unsigned char* in, unsigned int length, VolumeState state, ConvertOrNot convert,
                            DisplayOrNot display);

  void InitProgress(unsigned long long totalSectors);
  void DisplayProgress();

  // The scheme's builders, run by the constructor in this order.
  void MakeVolumeScheme();
  void MakeSpecialFilesArea();
  void MakeIntersectionArea();
  void MakeMirroredArea();
  hfsplus::BlockRange CorrectedIntersectionArea(VolumeState state) const;
  void MakeFreeSpaceArray();
  void MakeFreeSpaceForSpecialFiles(VolumeState state);
  void MakeFreeSpaceForUserFiles(VolumeState state);
  void ExtractAreasThatOutOfScheme(hfsplus::FreeSpaceArray& list, VolumeState state);
  void ExtractMirroredAreasInFutureFor(const ::hfsplus::tHFSPlusForkData& fork, hfsplus::FreeSpaceArray& list);

  VolumeScheme& Scheme() { return scheme; }
  hfsplus::ResizeContext& Context() { return context; }
  const hfsplus::ResizeContext& Context() const { return context; }
  const VolumeScheme& Scheme() const { return scheme; }
  unsigned int BufferSectors() const { return bufferSectors; }
  unsigned char* Buffer() { return buffer.Data(); }
  unsigned long long CopiedSectors() const { return copiedSectors; }
  void AddCopiedSectors(unsigned long long n) { copiedSectors += n; }

 private:
  using Transfer = unsigned int (HFSPlusRawVolumeManipulator::*)(unsigned long long, unsigned int);
  void Copy(const hfsplus::AreaLimitsPair<unsigned int>& pair, Transfer read, Transfer write);
  unsigned int WriteToDestinationShown(unsigned long long sector, unsigned int count);
  unsigned int WriteToDestinationQuiet(unsigned long long sector, unsigned int count);
  // Takes sectors of the source partition (source-relative) out of the
  // journal's replay map before they are written.
  void ForgetReplayedSectors(unsigned long long first, unsigned long long count);

  HFSPlusProcessor& source;
  HFSPlusProcessor& target;
  AlignedBuffer buffer;
  unsigned int bufferSectors = 0;
  unsigned long long copiedSectors = 0;
  VolumeScheme scheme;
  hfsplus::ResizeContext context;
};

}  // namespace resizer
