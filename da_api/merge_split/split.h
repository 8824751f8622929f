#pragma once

// The partition split: the source is shrunk, a new partition of the same
// file-system type is made right behind it, and the chosen files and
// folders move into the new one. The first layout leaves the source its
// minimum plus an eighth of its slack; when the move is done the border is
// set so that the free room is shared by a percentage.

#include <memory>

#include "da_api/merge_split/main_operation.h"
#include "da_api/mover.h"

namespace parter_operation {

class Split : public MainOperation, public SplitMover {
 public:
  // The region of the disk the two partitions share.
  enum StateSplit : unsigned int { kOwnExtent = 0, kToFreeEnd = 1, kWholeFree = 2 };

  struct PrecheckParams {
    unsigned long long usedSource = 0;
    unsigned long long usedTarget = 0;
    unsigned long long freeBoth = 0;
  };
  static constexpr unsigned int kPrecheckSize = 72;
  static constexpr unsigned int kParametrsSize = MainOperation::kFileCheckDataPackedSize + 33;

  struct Parametrs {
    FileCheckData data;
    unsigned long long usedSource = 0;
    unsigned long long usedTarget = 0;
    unsigned long long originalSize = 0;
    unsigned long long movedSectors = 0;
    unsigned int variant = kWholeFree;
  };

  explicit Split(DaResizerCallBack callback);
  ~Split() override;

  unsigned int Check(bool full) override { return MainOperation::Check(full); }
  unsigned long long Emulate() override;
  unsigned long long Commit() override { return MainOperation::Commit(); }
  bool Prepare() override;
  bool Execute() override;
  bool CheckFreeSize(unsigned long long bytes) override;
  da_property GetModeForError() const override { return prop_split_start; }
  unsigned long long GetNumMovedSectors() const override { return m_result.movedSectors; }
  const FileCheckData* GetFileStatistic() const override { return &m_result.data; }
  unsigned char* GetPreCheckParametrs() override;
  unsigned char* GetFileCheckParametrs() override;
  void SetPreCheckParametrs(const unsigned char* block) override;
  void SetFileCheckParametrs(const unsigned char* block) override;

  using MoverListImpl::AddPath;
  using MoverListImpl::RemovePath;
  using MoverListImpl::SetToPath;
  void SetSourcePartition(unsigned long long id) override { m_sourceId = id; }
  void SetToPath(unsigned short* text) override;
  void AddPath(unsigned short* text) override;
  void RemovePath(unsigned short* text) override;
  void SetPreCheckParametrs(unsigned char* block) override;
  void SetFileCheckParametrs(unsigned char* block) override;
  unsigned int NumberSparse() const override { return MainOperation::NumberSparse(); }
  unsigned int NumberSymlinks() const override { return MainOperation::NumberSymlinks(); }
  unsigned int NumberCrypted() const override { return MainOperation::NumberCrypted(); }
  unsigned int NumberCompressed() const override { return MainOperation::NumberCompressed(); }
  void SetOriginalPercent(float share) override { m_percentage = share; }
  unsigned long long GetUsedSizeSourcePartition() const override { return m_result.usedSource; }
  unsigned long long GetUsedSizeDestinationPartition() const override { return m_result.usedTarget; }
  unsigned long long GetOriginalPartitionSize() const noexcept { return m_result.originalSize; }
  const PrecheckParams& GetPrecheck(unsigned int variant) const { return m_pre[variant % 3]; }
  unsigned int GetVariant() const noexcept { return m_result.variant; }

  // The source's share of the room in the final layout, in double
  // precision and kept between the source's minimum and the original size
  // less the target's minimum.
  static unsigned long long FinalSourceSize(unsigned long long original, unsigned long long sourceMinimum,
                                            unsigned long long targetMinimum, double share);
  // The source size of the emulated layout over s and t sectors of data.
  static unsigned long long EmulatedSourceSize(unsigned long long total, unsigned long long s, unsigned long long t,
                                               double share, unsigned long long sectorSize);

 private:
  bool DaApiPartitionSplit();
  void FillCheckParams(PrecheckParams& record);
  void ResizeForState(unsigned int variant, unsigned long long sourceSize, unsigned long long regionBegin,
                      unsigned long long regionSize);
  bool TryResize(bool final);
  // flush, within the progress and lock scopes a commit needs.
  void Apply(bool unlock);

  unsigned long long m_sectorSize = 1;
  float m_percentage = 0.5f;
  PrecheckParams m_pre[3];
  Parametrs m_result;
  // Blocks handed in stay alive with the split: the context may answer one.
  std::unique_ptr<unsigned char[]> m_heldPre;
  std::unique_ptr<unsigned char[]> m_heldFile;
};

void InstallSplitFactory();

}  // namespace parter_operation
