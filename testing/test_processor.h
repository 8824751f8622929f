#pragma once

// A file-system processor for tests of the image writers and readers:
// registered in the creator slot of one fs_type, it accepts every partition
// (or, with a magic set, those whose first sector holds it)
// and answers the blocks it was given: used blocks, the sector ranges ahead
// of the blocks, incremental hashes (bitmap and values), unchanged blocks
// and metadata blocks. A scripted error makes the superblock read, the
// bitmap or the check fail. Checks, rebuilds from an image and fix-ups are
// counted and record what they were given; none of them writes anything.
// Header-only; the real processors replace it once they serve these calls.

#include <cstring>
#include <string>
#include <vector>

#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fs_processor.h"

namespace Testing {

struct TestProcessorScript {
  unsigned int blockSectors = 8;
  unsigned long long blockCount = 0;
  std::vector<bool> used;                        // one per block
  std::vector<unsigned long long> ranges = {0};  // ascending; the last is the first block sector
  std::vector<bool> hashBitmap;                  // the new incremental-hash bitmap
  std::vector<unsigned char> hashValues;         // 16 bytes per set bit
  std::vector<bool> unchanged;
  std::vector<bool> metadata;
  unsigned char serial[16] = {};  // the volume serial the superblock holds
  // When set, only a volume whose first sector holds these bytes at offset
  // 3 (a FAT boot sector's OEM name) is taken, so a whole disk with a
  // partition table is not.
  std::string magic;
  Common::Error superblockError;  // thrown by the superblock read when set
  Common::Error bitmapError;      // thrown by GetBitmap when set
  Common::Error hashError;        // thrown by GetIncrementalHash when set
  unsigned int bitmapCalls = 0;
  unsigned int hashCalls = 0;
  // What the writer handed back as the earlier point's hashes.
  std::vector<bool> earlierHashBitmap;
  // The reader's side: checks (control-structure reads), rebuilds from an
  // image and fix-ups after a restore, with what each was given.
  Common::Error checkError;  // thrown by the control-structure read when set
  unsigned int checkCalls = 0;
  unsigned int resizeCalls = 0;
  unsigned int fixCalls = 0;
  unsigned long long resizeSourceRecorded[4] = {};  // the source's start-sector references
  unsigned long long resizeSourceFirst = 0;
  unsigned long long resizeTargetFirst = 0;
  unsigned long long resizeTargetSectors = 0;
  unsigned long long fixFirst = 0;
  fs_type fixType = FsType::kNone;
  unsigned long long filterBits = 0;  // of the last filter bitmap handed over
};

inline void ToBitmap(const std::vector<bool>& bits, resizer::Bitmap& out) {
  out.Init(bits.size(), 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out.Set(i, true);
}

template <int kType>
class TestProcessor : public resizer::FSProcessor {
 public:
  static TestProcessorScript& Script() {
    static TestProcessorScript script;
    return script;
  }
  // Registers the processor in its slot for the object's lifetime.
  class Installer {
   public:
    Installer() {
      Script() = TestProcessorScript();
      resizer::RegisterCreator(static_cast<fs_type>(kType), &resizer::Registrator<TestProcessor>::Create);
    }
    ~Installer() { resizer::RegisterCreator(static_cast<fs_type>(kType), nullptr); }
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;
  };

  fs_type FSType() const override { return static_cast<fs_type>(kType); }
  void ReadSuperblock() override {
    if (Script().superblockError.Failed()) throw Script().superblockError;
    if (!Script().magic.empty()) {
      std::vector<unsigned char> sector(GetSectorSize() != 0 ? GetSectorSize() : 512);
      if (GetDisk() == nullptr || GetDisk()->IoOp(Fdisk::DiskOpRead, GetFirstSector(), sector.data(), 1).Failed() ||
          sector.size() < 3 + Script().magic.size() ||
          std::memcmp(sector.data() + 3, Script().magic.data(), Script().magic.size()) != 0)
        throw resizer::InvalidFileSystem(COMMON_LOCATION);
    }
    blockSectors = Script().blockSectors;
    std::memcpy(volumeId, Script().serial, sizeof volumeId);
    blockCount = Script().blockCount;
    fsSectors = blockCount * blockSectors + (Script().ranges.empty() ? 0 : Script().ranges.back());
    freeBlocks = 0;
    for (bool bit : Script().used) freeBlocks += bit ? 0 : 1;
  }
  void ReadControlStructures(unsigned int, const PartitionParameters*) override {
    ++Script().checkCalls;
    if (Script().checkError.Failed()) throw Script().checkError;
  }
  void CalculateParameters(const FormatParameters&, resizer::FSProcessor*) override {}
  void Resize(resizer::FSProcessor* source) override {
    ++Script().resizeCalls;
    if (source != nullptr) {
      std::memcpy(Script().resizeSourceRecorded, source->GetRecordedSectors(), sizeof Script().resizeSourceRecorded);
      Script().resizeSourceFirst = source->GetFirstSector();
    }
    Script().resizeTargetFirst = GetFirstSector();
    Script().resizeTargetSectors = GetPartitionSectors();
  }
  void SetFileFilterBitmap(const resizer::Bitmap& bitmap) override { Script().filterBits = bitmap.Count(); }
  void FixAfterRestore(const FormatParameters&) override {
    ++Script().fixCalls;
    Script().fixFirst = GetFirstSector();
    Script().fixType = FSType();
  }
  void Format() override {}
  void GetBitmap(resizer::Bitmap& bitmap) override {
    ++Script().bitmapCalls;
    if (Script().bitmapError.Failed()) throw Script().bitmapError;
    ToBitmap(Script().used, bitmap);
  }
  void GetMetadata(resizer::NumberArray& bounds) override {
    const std::vector<unsigned long long>& r = Script().ranges;
    unsigned long long top = 0;
    for (unsigned long long v : r) top = v > top ? v : top;
    bounds.Init(r.size(), top);
    for (std::size_t i = 0; i < r.size(); ++i) bounds.Set(i, r[i]);
  }
  void GetIncrementalHash(resizer::Bitmap& first, resizer::AlignedBuffer& hashes, resizer::Bitmap& second) override {
    ++Script().hashCalls;
    Script().earlierHashBitmap.assign(first.Count(), false);
    for (unsigned long long i = 0; i < first.Count(); ++i) Script().earlierHashBitmap[i] = first.Get(i);
    if (Script().hashError.Failed()) throw Script().hashError;
    ToBitmap(Script().hashBitmap, first);
    if (Script().hashValues.empty()) {
      hashes.Release();
    } else {
      hashes.Allocate(Script().hashValues.size(), 8);
      std::memcpy(hashes.Data(), Script().hashValues.data(), Script().hashValues.size());
    }
    ToBitmap(Script().unchanged, second);
  }
  void GetFSMetaBitmap(resizer::Bitmap& bitmap) override { ToBitmap(Script().metadata, bitmap); }
};

}  // namespace Testing
