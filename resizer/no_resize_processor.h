#pragma once

// The base of processors whose file system is read and copied but never
// changed in size: a resize is a copy of the used blocks to the same block
// numbers on a partition at least as large as the file system, formatting is
// refused, and a target of another sector size is accepted only when a block
// fills whole target sectors. The file system keeps its size: on a larger
// target the sectors after its end stay outside it.

#include "resizer/fs_processor.h"

namespace resizer {

class NoResizeFSProcessor : public FSProcessor {
 public:
  void CalculateParameters(const FormatParameters& format, FSProcessor* source) override;
  void Resize(FSProcessor* source) override;
  void Format() override;
  void SaveInformation(PartitionParameters& params) const override;

 protected:
  // The file system's size in sectors, blockSectors x blockCount; the
  // internal error when it does not fit in 64 bits.
  unsigned long long FileSystemSectors() const;

  // The counts such a file system's structures do not keep (files,
  // directories, file bytes and the special files) are never walked for:
  // they are 0 after the used blocks are read, and what a saved description
  // says otherwise.
  void ClearCounts();
  // The counts and the free block count of an earlier pass.
  void RestoreCounts(const PartitionParameters& saved);
  // The special files, into and out of a description.
  void SaveNodeCounts(PartitionParameters& params) const;
  void LoadNodeCounts(const PartitionParameters& params);

 private:
  unsigned long long m_hardLinks = 0;
  unsigned long long m_symlinks = 0;
  unsigned long long m_blockDevices = 0;
  unsigned long long m_charDevices = 0;
  unsigned long long m_sockets = 0;
  unsigned long long m_fifos = 0;
};

}  // namespace resizer
