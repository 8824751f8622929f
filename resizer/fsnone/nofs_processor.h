#pragma once

// The processor of partitions without a recognised file system (type 0):
// every sector is content. A resize is a sector copy with conversion between
// sector sizes; a copy of a partition recorded as NTFS, HPFS or FAT patches
// the geometry and hidden sectors of its boot sectors so that it boots at
// the new place.

#include "resizer/fs_processor.h"
#include "resizer/parameters.h"

namespace resizer {

class NoFSProcessor : public FSProcessor {
 public:
  NoFSProcessor();
  ~NoFSProcessor() override;

  fs_type FSType() const override { return FsType::kNone; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void ReadControlStructuresSnapshot() override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void FixAfterRestore(const FormatParameters& format) override;
  void SaveInformation(PartitionParameters& params) const override;
  void LoadInformation(const PartitionParameters& params) override;
  void GetBitmap(Bitmap& bitmap) override;
  ChunkEnumerator* GetChunkEnumerator(const Bitmap& used) override;

  void SetParameters(const FormatParameters& format);
  // Patches one boot sector in memory; false when the sector is not one.
  bool FixGeometry(unsigned char* sector, unsigned int hidden) const;
  // Patches the boot sector and the boot-sector copy on the disk.
  void FixGeometry();
  // Patches the boot sectors inside a run of target sectors about to be
  // written.
  void Update(unsigned long long start, unsigned long long count, void* buffer);

  bool GetFixGeometry() const { return m_fixGeometry; }
  unsigned int GetHiddenSectors() const { return m_hiddenSectors; }
  // Sector counting of the copy, for the writer thread.
  void WriteAndShow(unsigned long long start, unsigned long long count, const void* buffer);

 private:
  bool m_fixGeometry = false;
  unsigned int m_hiddenSectors = 0;
  PartitionParameters m_source;
};

}  // namespace resizer

// Stores the raw processor's creator in slot 0 of the creators table.
void EnableNONE();
