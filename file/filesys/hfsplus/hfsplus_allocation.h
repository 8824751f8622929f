#pragma once

// The allocation file (catalog node id 6): one bit per allocation block,
// held whole in a Bitmap for the life of the mount. It hands out runs of
// free blocks to growing forks, takes back freed ones, keeps the primary
// header's free-block count in step, and writes the whole bitmap back on
// Flush. A shortage of blocks is an answer (false, an empty list), never an
// error: callers report a full disk themselves.

#include <deque>

#include "file/filesys/hfsplus/hfsplus_bitmap.h"
#include "file/filesys/hfsplus/hfsplus_driver.h"

namespace hfsplus {

class AllocationFile : public SpecialFile {
 public:
  // One allocation in progress: the candidate areas next to the fork's ends
  // (or the whole volume) and the piece taken by the last step.
  class SearchFreeSpace {
   public:
    static constexpr unsigned int kNoRounding = 0xFFFFFFFF;

    // 0x4000D for a count of 0 or above the free bits, and for a fork whose
    // end extents have a zero field or lie outside the volume.
    SearchFreeSpace(unsigned int blocks, AllocationFile& file, const DriverExtentList& fork,
                    std::deque<BlockArea>& candidates);
    virtual ~SearchFreeSpace() = default;

    void DoNow(unsigned int rounding);
    void operator++(int);
    bool IsOver() const { return m_remaining == 0 || m_candidates.empty(); }
    unsigned int Remaining() const { return m_remaining; }

   private:
    unsigned int m_remaining;
    AllocationFile& m_file;
    std::deque<BlockArea>& m_candidates;
    BlockArea m_piece;
  };

  // `image` (a bitmap of used blocks, as a filter gives it) may be null;
  // with one the volume's allocation file is never read.
  AllocationFile(HFSPlusDriver* driver, HFSPlusJournalBase* journal, HFSPlusReplayItemsMap* remap,
                 HFSPlusVolumeHeader* header, const unsigned char* image, unsigned int imageBytes);
  ~AllocationFile() override = default;

  void LoadBitmap();
  void Flush() override;
  void SetDirty() override;

  void Free(const DriverExtentList& list);
  bool Allocate(unsigned int fileId, unsigned int count, DriverExtentList& list);
  bool Allocate(SpecialFile& file);
  const DriverExtentList& DefragmentAndAllocate(unsigned int fileId, unsigned int count,
                                                      const DriverExtentList& list);
  const DriverExtentList& DefragmentAndAllocate(SpecialFile& file);

  // Blocks by which a B-tree file grows: its clump rounded up to whole
  // nodes (at least one) of whole blocks.
  static unsigned int GrowthStep(const SpecialFile& file, unsigned int blockSize);

  const Bitmap& BitmapRef() const { return m_bitmap; }
  bool IsLoaded() const { return m_loaded; }
  unsigned int FreeBits() const { return m_bitmap.BitCount() - m_bitmap.UsedCount(); }

 private:
  void CheckUsable(bool writes) const;
  void RunLoop(SearchFreeSpace& search, unsigned int rounding);
  void ReleasePieces();
  void CommitPieces(DriverExtentList& target);
  void Done();
  unsigned int BytesOfBitmap() const { return (m_bitmap.BitCount() + 7) / 8; }

  Bitmap m_bitmap;
  bool m_loaded;
  DriverExtentList m_pieces;
  DriverExtentList m_result;
  std::deque<BlockArea> m_candidates;
};

}  // namespace hfsplus
