#pragma once

// The partition merge: every file of the source partition moves into a
// folder of the target partition, the emptied source is deleted, and the
// target grows over the freed area when the two are neighbours on one
// disk. When the target runs out of room during the move, neighbours trade
// room: the source shrinks to its minimum and the target grows into it.
//
// A move that leaves objects behind keeps the source (with those objects)
// and does not grow the target; the commit then reports the count.

#include "da_api/merge_split/main_operation.h"
#include "da_api/mover.h"

namespace parter_operation {

class Merge : public MainOperation, public MergeMover {
 public:
  static constexpr unsigned int kPrecheckSize = 8;
  static constexpr unsigned int kParametrsSize = MainOperation::kFileCheckDataPackedSize + 16;

  struct Parametrs {
    FileCheckData data;
    unsigned long long usedSectors = 0;
    unsigned long long movedSectors = 0;
  };

  explicit Merge(DaResizerCallBack callback);
  ~Merge() override;

  // ---- MainOperation ----
  unsigned int Check(bool full) override { return MainOperation::Check(full); }
  unsigned long long Emulate() override;
  unsigned long long Commit() override { return MainOperation::Commit(); }
  bool Prepare() override;
  bool Execute() override;
  bool IsAllPartition() override { return true; }
  bool CheckFreeSize(unsigned long long bytes) override;
  da_property GetModeForError() const override { return prop_merge_start; }
  bool PartialMoveFails() const override { return true; }
  unsigned long long GetNumMovedSectors() const override { return m_result.movedSectors; }
  const FileCheckData* GetFileStatistic() const override { return &m_result.data; }
  unsigned char* GetPreCheckParametrs() override;
  unsigned char* GetFileCheckParametrs() override;
  void SetPreCheckParametrs(const unsigned char* block) override;
  void SetFileCheckParametrs(const unsigned char* block) override;

  // ---- the context's face (blocks and texts handed in are owned) ----
  using MoverListImpl::AddPath;
  using MoverListImpl::RemovePath;
  using MoverListImpl::SetToPath;
  void SetSourcePartition(unsigned long long id) override { SetToPartition(id); }
  void SetToPath(unsigned short* text) override;
  void AddPath(unsigned short* text) override;
  void RemovePath(unsigned short* text) override;
  void SetPreCheckParametrs(unsigned char* block) override;
  void SetFileCheckParametrs(unsigned char* block) override;
  unsigned int NumberSparse() const override { return MainOperation::NumberSparse(); }
  unsigned int NumberSymlinks() const override { return MainOperation::NumberSymlinks(); }
  unsigned int NumberCrypted() const override { return MainOperation::NumberCrypted(); }
  unsigned int NumberCompressed() const override { return MainOperation::NumberCompressed(); }
  unsigned long long GetUsedSizePartition() const override { return m_result.usedSectors; }

  void SetToPartition(unsigned long long id) { m_sourceId = id; }
  bool IsAdjacent() const noexcept { return m_adjacent; }
  bool IsSourceAfterTarget() const noexcept { return m_sourceAfterTarget; }
  unsigned long long GetFreeSectors() const noexcept { return m_freeSectors; }

 private:
  bool PrecheckFreeSize();
  void UnlockVolumes();
  bool TryResize();
  bool EmulateCreation();

  bool m_adjacent = false;
  bool m_sourceAfterTarget = false;
  unsigned long long m_freeSectors = 0;
  Parametrs m_result;
  unsigned long long m_sectorSize = 512;
  Common::WString m_toPath;
};

// Installs the merge (and keeps any split entry in force).
void InstallMergeFactory();

}  // namespace parter_operation
