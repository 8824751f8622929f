#pragma once

// The XFS processor (type 9): on-disk versions 4 and 5 with an internal log,
// blocks of at most 4 KiB and a size below 2^32 512-byte sectors, on disks
// of 512-byte sectors. The used blocks are everything but what each
// allocation group's free-space tree (keyed by block number) and free list
// name; the internal log is always used. The file system is copied block for
// block and never formatted or shrunk; onto a larger partition it is grown
// to fill it as xfs_growfs grows a mounted volume (the last allocation group
// extended, new ones added), unless the restore rebuilds it as stored. Its
// name can be changed in place.
//
// A log that was not left clean is refused: the trees on disk may not yet
// show allocations that only the log holds, so an image by used blocks
// could leave file data out.

#include "resizer/bitmap.h"
#include "resizer/no_resize_processor.h"

namespace resizer {

class XFSProcessor : public NoResizeFSProcessor {
 public:
  // The deepest free-space tree the walk follows; real trees of groups
  // below 2^32 blocks are far shallower.
  static constexpr unsigned int kMaxTreeLevels = 8;

  XFSProcessor();
  ~XFSProcessor() override;

  fs_type FSType() const override { return FsType::kXfs; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  // The copy, then the grow that CalculateParameters planned.
  void Resize(FSProcessor* source) override;
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;
  void SetVolumeLabel(const FormatParameters& format) override;
  // A copy of the block bitmap (one bit per block, set = used); the
  // processor keeps its own, so every later call gets the same bitmap.
  void GetBitmap(Bitmap& bitmap) override;

  void DoReadControlStructures();
  void LoadBitmap();

  // What the tests read.
  unsigned short Version() const { return m_version; }
  unsigned int GroupCount() const { return m_groupCount; }
  unsigned int GroupBlocks() const { return m_groupBlocks; }
  unsigned long long LogStart() const { return m_logStart; }
  unsigned int LogBlocks() const { return m_logBlocks; }
  unsigned int XfsSectorSize() const { return m_xfsSectorSize; }
  bool BitmapLoaded() const { return m_bitmapLoaded; }
  unsigned long long FreeBlocks() const { return freeBlocks; }
  const unsigned short* Label() const { return label; }
  const unsigned char* Uuid() const { return volumeId; }

 private:
  // Throws unless the log's last record is an unmount record.
  void CheckLogClean();
  // Marks the free extents of group `group`'s tree free.
  void ScanSpaceTree(unsigned int group, unsigned int groupLength, unsigned int root, unsigned int levels);

  // Grows the copied file system towards `wanted` blocks; where its
  // headers do not allow it (a realtime section) it keeps its size. Where
  // the last group's free-space trees are damaged, or their rebuild would
  // need more blocks than the group's free list lends, it throws.
  void Grow(unsigned long long wanted);
  // The blocks of the file system a planned grow starts from; 0: no grow.
  unsigned long long m_grownFrom = 0;

  unsigned short m_version = 0;
  // Version 5: CRCs and the longer headers of the free-space tree and list.
  bool IsV5() const { return (m_version & 0x000F) == 5; }
  unsigned int m_groupCount = 0;
  unsigned int m_groupBlocks = 0;
  unsigned long long m_logStart = 0;
  unsigned int m_logBlocks = 0;
  Bitmap m_bitmap;
  unsigned long long m_safeShrinkBlocks = 0;
  bool m_bitmapLoaded = false;
  unsigned short m_xfsSectorSize = 0;
  unsigned short m_deviceSectorsPerXfsSector = 0;
  unsigned int m_xfsSectorsPerBlock = 0;
};

}  // namespace resizer

// Stores the XFS processor's creator in slot 9.
void EnableXFS();
