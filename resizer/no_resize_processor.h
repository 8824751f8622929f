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
};

}  // namespace resizer
