#pragma once

// The replay of a JFS volume's inline log. The log is read backwards from
// its last record to the sync point; the newest after-image of every byte
// range wins, so each page keeps a legend of what is already decided.
// Nothing is written during the walk: changed pages, and every map page the
// replay touches, live in a page cache. At the end the inode and block maps
// are rebuilt from their persistent maps and the superblocks and the log
// superblock are marked clean; a real replay then writes the cache back in
// block order, a virtual one leaves the after-images in the processor's
// overlay and fills its inode bookkeeping instead.

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/jfs/fs_jfs.h"
#include "resizer/jfs/jfs_format.h"

namespace resizer {

class JFSProcessor::LogProcessor {
 public:
  // What a page's newer records have already decided.
  struct legend {
    jfs::Pxd extent;
    unsigned int kind = 0;            // kLegend* bits
    unsigned int lines[8] = {};       // dtree slots or data lines applied, first item in the top bit
    bool header = false;              // xtree page: the header applied
    unsigned char lowestEntry = 0;    // xtree page: 0 fresh, 0xFF none applied yet
    // Inode pages: one bit per inode of the page (0x80 >> (inode % 8)).
    unsigned char quarter[4] = {};    // bytes 0-127, 128-255, 256-383, 384-511 applied
    unsigned char rootRecord = 0;     // a root record applied
    unsigned char rootHeader = 0;     // the xtree root's header applied
    unsigned char lowestRoot[8] = {}; // per inode: lowest xtree root entry applied (0 fresh, 0xFF none)
    unsigned short dtreeRoot[8] = {}; // per inode: dtree root slots applied (0x100 >> slot)
  };
  static constexpr unsigned int kLegendInode = 0x01;
  static constexpr unsigned int kLegendXtree = 0x02;
  static constexpr unsigned int kLegendDtree = 0x04;
  static constexpr unsigned int kLegendData = 0x80;
  static constexpr unsigned int kLegendNoRedo = 0x1000;

  // One log record as read: its descriptor's fields and its data.
  struct Record {
    std::int32_t transaction = 0;
    std::uint32_t backChain = 0;
    std::uint16_t type = 0;
    std::uint16_t length = 0;
    std::uint32_t fileset = 0;
    std::uint32_t inode = 0;   // or the IAG number of a no-redo inode extent
    std::uint16_t redoType = 0;
    std::uint16_t lineOrExtents = 0;
    std::uint32_t slot = 0;    // no-redo inode extent: the extent slot
    std::uint32_t syncAddress = 0;
    jfs::Pxd page;
    unsigned int address = 0;       // log address just past the descriptor
    unsigned int dataEnd = 0;       // log address of the end of the data
    const unsigned char* data = nullptr;
  };

  LogProcessor(JFSProcessor& processor, bool virtualReplay);
  LogProcessor(const LogProcessor&) = delete;
  LogProcessor& operator=(const LogProcessor&) = delete;

  // The end search, the walk, the finish and, in real mode, the commit.
  void ReplayLog();

  // Reads log page `page`; a torn page (header and trailer disagree) is
  // repaired to read as empty and cached. Reports its end offset and
  // sequence number.
  void FixLogPage(unsigned int page, unsigned int& endOffset, std::int32_t& sequence);
  // The log address just past the last record.
  unsigned int FindLogEnd();

  bool FetchLegend(const Record& record, legend*& out);
  void ProcessRedoPage(const Record& record, legend& l, unsigned char* page);
  // One overlay entry; `position` is the end of the log bytes still to be
  // consumed and moves back over `skip` bytes, then over the entry.
  void AddReplayInfo(const jfs::Pxd& extent, unsigned int& position, int offset, int length, unsigned short type,
                     unsigned int skip);

  // --- page cache ---
  unsigned char* GetPage(unsigned long long block, bool* isNew = nullptr, bool read = true);
  unsigned char* FindPage(unsigned long long block) const;

  // --- map effects and the finish ---
  void UpdateBmapRange(unsigned int kind, const jfs::Pxd& extent, bool allocate);
  void SetDmapRange(const jfs::Pxd& extent, bool allocate);
  void UpdateImap(const unsigned char* inode);
  void UpdateBmap(const unsigned char* inode);
  void CommitPages();

  // What the tests look at.
  unsigned int EndAddress() const { return m_end; }
  const std::set<std::int32_t>& Committed() const { return m_committed; }
  const std::set<std::uint32_t>& FreedInodes() const { return m_freedInodes; }
  unsigned long long CachedPages() const { return m_slotOf.size(); }

 private:
  unsigned long long PageBlockOfByte(unsigned long long byte) const { return byte / m_blockSize; }
  unsigned long long BmapPageBlock(unsigned long long i) const;
  unsigned char* IagPage(unsigned long long g);
  void Walk();
  void FinishOpenTransactions(std::map<std::int32_t, unsigned int>& open, unsigned int sync);
  void Finish();
  bool ReadRecord(unsigned int& position, Record& record);
  void HandleRecord(const Record& record);
  void HandleRedo(const Record& record);
  void HandleNoRedoPage(const Record& record);
  void HandleNoRedoExtent(const Record& record);
  void HandleUpdateMap(const Record& record);
  void UpdateImapFromImage(const Record& record, const unsigned char* image);
  // Applies page bytes [offset, offset + length) from the record data at
  // `from`: copied in real mode, an overlay entry in virtual mode.
  void Apply(const Record& record, unsigned char* page, unsigned int offset, unsigned int length,
             const unsigned char* from, bool xtreeEntries = false);
  void ApplyXtreeEntries(const Record& record, unsigned char* page, unsigned int base, unsigned int h,
                         unsigned int end, const unsigned char* from);
  legend& LegendOf(const jfs::Pxd& page);
  void InitDtreeFreeList(unsigned char* page, bool root);

  JFSProcessor& m_p;
  unsigned int m_sectorSize;
  unsigned int m_sectorsPerBlock;
  unsigned int m_sectorsPerPage;
  unsigned int m_blocksPerPage;
  unsigned int m_blockSize;
  bool m_virtual;
  std::set<std::int32_t> m_committed;
  std::set<std::uint32_t> m_freedInodes;
  std::map<unsigned long long, legend> m_legends;
  std::vector<unsigned long long> m_extendedDtreePages;
  // New dtree pages and roots (page, root's offset) whose free lists the
  // finish rebuilds.
  std::set<unsigned long long> m_newDtreePages;
  std::set<std::pair<unsigned long long, unsigned int>> m_newDtreeRoots;
  // The cache: 4 KiB slots handed out in order of first use, in buffers
  // that double the room each time it runs out; a slot never moves, so a
  // page stays valid while others are fetched.
  unsigned char* Slot(unsigned long long slot) const;
  std::vector<AlignedBuffer> m_chunks;
  std::vector<unsigned long long> m_chunkFirst;  // first slot of each buffer
  unsigned long long m_slots = 0;                // room in all buffers
  std::map<unsigned long long, unsigned long long> m_slotOf;
  // Record data: the largest length a descriptor may state.
  std::vector<unsigned char> m_data;
  unsigned long long m_mapPageCount = 0;
  unsigned long long m_bmapBlocks = 0;  // the block map file's length in blocks
  unsigned int m_logSize = 0;           // pages
  unsigned int m_end = 0;
  // Where the overlay's current record's bytes end, moving back.
  unsigned int m_cursor = 0;
  const unsigned char* m_lastImage = nullptr;
  bool m_lastImageInUse = false;
  bool m_applied = false;  // the current record changed some bytes
};

}  // namespace resizer
