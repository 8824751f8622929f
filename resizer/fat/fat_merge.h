#pragma once

// The merge of two FAT volumes into one new volume: the main volume's tree
// stays as it is and the second volume's whole tree becomes one folder in
// the main root. The merge processor presents both volumes as one source of
// an ordinary resize: the main volume's blocks first, the second's behind
// them, each side wrapped so that every destination cluster takes the same
// number of entries.

#include <memory>

#include "resizer/fat/fat_processor.h"

namespace resizer {

// The 8.3 form of a long name.
struct FATShortName {
  unsigned char name[11];
  // The 8.3 form names the file exactly.
  bool lossless = true;
  // Long-name entries must carry the name.
  bool needsLongName = false;
};
FATShortName ShortName(const unsigned short* name);

// A source whose blocks are `factor` units large, handed out as one unit
// followed by factor - 1 empty entries. Owns what it wraps.
class FATAdapterProcessor : public FATSourceProcessorEx {
 public:
  FATAdapterProcessor(FATSourceProcessor* inner, unsigned int factor);

  fs_type FSType() const override { return inner->FSType(); }
  void InitReverseFAT() override;
  unsigned int CheckRegion(unsigned long long sector, unsigned int count) const override;
  unsigned int GetBlocks(FATProcessor* dest, unsigned int* out, unsigned int max, unsigned int& rootPos) override;
  void SetDestFS(const FATProcessor* dest) override { inner->SetDestFS(dest); }
  void StartCoping(FATProcessor* dest) override { inner->StartCoping(dest); }
  unsigned long long GetSourceSector() const override { return inner->GetSourceSector(); }
  void ReadBlocks(void* buffer, unsigned int* entries, unsigned int count, unsigned int base, const BlockArray& blocks,
                  unsigned int blockBase) override;
  unsigned int GetFirstBlockIndex(unsigned int block) const override { return inner->GetFirstBlockIndex(block); }
  unsigned int DecodeFirstBlockIndex(unsigned int index) const override {
    return inner->DecodeFirstBlockIndex(index);
  }
  unsigned int GetNextBlock(unsigned int block) const override { return inner->GetNextBlock(block); }
  unsigned int GetExactBlock(unsigned long long sector) override { return inner->GetExactBlock(sector); }
  unsigned int GetAbsDataStart(unsigned int* out, unsigned int grid) const override {
    return inner->GetAbsDataStart(out, grid);
  }
  FATProcessor* GetMainProcessor() override { return inner->GetMainProcessor(); }
  unsigned int DestRootSize() const override { return inner->DestRootSize() * factor; }
  unsigned int GetRootIndex() const override { return inner->GetRootIndex(); }
  unsigned int GetUsedBlockCount() const override { return inner->GetUsedBlockCount(); }

  unsigned int Factor() const { return factor; }

 private:
  std::unique_ptr<FATSourceProcessor> inner;
  unsigned int factor;
};

// The second volume of a merge: its root becomes an ordinary directory with
// "." and "..", and its label goes. Owns the volume.
class FATSecondProcessor : public FATSourceProcessorEx {
 public:
  explicit FATSecondProcessor(FATProcessor* volume);

  fs_type FSType() const override { return wrapped->FSType(); }
  void InitReverseFAT() override;
  unsigned int CheckRegion(unsigned long long sector, unsigned int count) const override {
    return wrapped->CheckRegion(sector, count) & 0xFF;
  }
  unsigned int GetBlocks(FATProcessor* dest, unsigned int* out, unsigned int max, unsigned int& rootPos) override;
  void SetDestFS(const FATProcessor* dest) override;
  void StartCoping(FATProcessor* dest) override { wrapped->StartCoping(dest); }
  unsigned long long GetSourceSector() const override { return wrapped->GetSourceSector(); }
  void ReadBlocks(void* buffer, unsigned int* entries, unsigned int count, unsigned int base, const BlockArray& blocks,
                  unsigned int blockBase) override;
  unsigned int GetFirstBlockIndex(unsigned int block) const override;
  unsigned int DecodeFirstBlockIndex(unsigned int index) const override;
  unsigned int GetNextBlock(unsigned int block) const override;
  unsigned int GetExactBlock(unsigned long long sector) override { return wrapped->GetExactBlock(sector); }
  unsigned int GetAbsDataStart(unsigned int* out, unsigned int grid) const override {
    return wrapped->GetAbsDataStart(out, grid);
  }
  FATProcessor* GetMainProcessor() override { return wrapped.get(); }
  unsigned int DestRootSize() const override { return wrapped->DestRootSize(); }
  unsigned int GetRootIndex() const override;
  unsigned int GetUsedBlockCount() const override { return wrapped->GetUsedBlockCount(); }

  // Puts "." and ".." in front of the converted root's entries.
  void UpdateRootDirectory(FATDirectoryEntry* entries, unsigned int count);
  FATProcessor* Volume() const { return wrapped.get(); }
  unsigned int RootBase() const { return rootBase; }

 private:
  std::unique_ptr<FATProcessor> wrapped;
  unsigned int unitsPerCluster = 1;
  unsigned int rootBase = 0;
  unsigned int unitBytes = 0;
  // The block the root's chain ends with, when a cluster is added behind
  // it (kInvalidCluster: none).
  unsigned int rootTail = kInvalidCluster;
};

class FATMergeProcessor : public FATSourceProcessorEx {
 public:
  // Owns `main` and `second` from here on; `name` (UTF-16, zero-ended)
  // names the folder the second volume becomes, none for an estimate.
  FATMergeProcessor(FATProcessor* main, FATProcessor* second, const unsigned short* name);

  fs_type FSType() const override { return main->FSType(); }
  void InitReverseFAT() override;
  unsigned int CheckRegion(unsigned long long sector, unsigned int count) const override;
  unsigned int GetBlocks(FATProcessor* dest, unsigned int* out, unsigned int max, unsigned int& rootPos) override;
  void SetDestFS(const FATProcessor* dest) override;
  void StartCoping(FATProcessor* dest) override;
  unsigned long long GetSourceSector() const override;
  void ReadBlocks(void* buffer, unsigned int* entries, unsigned int count, unsigned int base, const BlockArray& blocks,
                  unsigned int blockBase) override;
  unsigned int GetFirstBlockIndex(unsigned int block) const override;
  unsigned int DecodeFirstBlockIndex(unsigned int index) const override;
  unsigned int GetNextBlock(unsigned int block) const override;
  unsigned int GetExactBlock(unsigned long long sector) override;
  unsigned int GetAbsDataStart(unsigned int* out, unsigned int grid) const override;
  FATProcessor* GetMainProcessor() override { return main->GetMainProcessor(); }
  unsigned int DestRootSize() const override { return main->DestRootSize(); }
  unsigned int GetRootIndex() const override { return main->GetRootIndex(); }
  unsigned int GetUsedBlockCount() const override { return offset + second->GetUsedBlockCount(); }

  // Makes the folder name unique among the root's names (" (n)").
  void GenerateUniqueName(const FATDirectoryEntry* entries, unsigned int count);
  // Adds the folder's entry, with long-name entries, to the converted main
  // root.
  void UpdateRootDirectory(FATDirectoryEntry* entries, unsigned int count);
  const unsigned short* FolderName() const { return folderName; }
  unsigned int UnitsPerCluster() const { return unitsPerCluster; }
  unsigned int Offset() const { return offset; }
  // The sides as SetDestFS left them (adapters included).
  const FATSourceProcessor* MainSide() const { return main.get(); }
  const FATSourceProcessor* SecondSide() const { return second.get(); }

 private:
  FATSourceProcessor* Later() const;
  FATSourceProcessor* ChooseFirst() const;
  bool OnMergeDisk(const FATSourceProcessor* side) const;

  FATProcessor* mainVolume;
  FATSecondProcessor* secondWrapper;
  std::unique_ptr<FATSourceProcessor> main;
  std::unique_ptr<FATSourceProcessor> second;
  FATSourceProcessor* current = nullptr;
  unsigned int unitsPerCluster = 1;
  unsigned int offset = 0;
  unsigned int unitBytes = 0;
  unsigned int mainFirstBlocks = 0;
  bool adapted = false;
  // 255 units and the terminator, with room for the long-name padding.
  unsigned short folderName[256 + 13] = {};
  unsigned int folderLength = 0;
};

}  // namespace resizer
