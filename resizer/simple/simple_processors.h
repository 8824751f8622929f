#pragma once

// Three small processors. Linux swap (type 15) holds no content but its
// header page, so an image keeps that page alone and a format, resize or
// relabel writes a new version-1 header. HPFS (type 11) and GFS2 (type 16)
// are recognised and described, and refused at the control structures, so
// the imaging layer copies such a partition sector by sector.

#include <cstdint>
#include <vector>

#include "resizer/fs_processor.h"

namespace resizer {

class LinuxSwapProcessor : public FSProcessor {
 public:
  LinuxSwapProcessor();

  fs_type FSType() const override { return FsType::kLswap; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SetVolumeLabel(const FormatParameters& format) override;
  void GetBitmap(Bitmap& bitmap) override;
  const char* CheckSavedInformation(const PartitionParameters& stored, Fdisk::SimpleDisk& image) override;

  const std::vector<std::uint32_t>& BadPages() const { return m_badPages; }

 private:
  // The pages the header read names unusable; a relabel writes them into
  // the new header, so that the kernel goes on avoiding them. A new area
  // has none.
  std::vector<std::uint32_t> m_badPages;
};

class HPFSProcessor : public FSProcessor {
 public:
  fs_type FSType() const override { return FsType::kHpfs; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void GetBitmap(Bitmap& bitmap) override;
};

class GFS2Processor : public FSProcessor {
 public:
  fs_type FSType() const override { return FsType::kGfs2; }
  void ReadSuperblock() override;
  void ReadControlStructures(unsigned int mode, const PartitionParameters* saved) override;
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void GetBitmap(Bitmap& bitmap) override;
};

}  // namespace resizer

// Store the creators in slots 15, 11 and 16.
void EnableLINUXSWAP();
void EnableHPFS();
void EnableGFS2();
