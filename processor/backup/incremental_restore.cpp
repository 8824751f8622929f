#include "processor/backup/incremental_restore.h"

#include <cstring>
#include <utility>

#include "common/text_table.h"
#include "processor/message.h"
#include "processor/message_format.h"
#include "processor/variant.h"
#include "resizer/backup/image_reader.h"

namespace DaProcessor {

namespace incremental_restore_cpp { namespace {

constexpr unsigned int kIncrementalPitItem = 1;
// The module of the operation information event.
constexpr unsigned int kIncrementalInfoModule = 11;

bool IsSlicePoint(resizer::BackupImageReader* reader, unsigned int index, const IncrementalRestore::Guid& guid) {
  if (reader->GetImageType(index) != kIncrementalPitItem) return false;
  const unsigned char* id = reader->GetImageUniqueID(index);
  return id != nullptr && std::memcmp(id, guid.Bytes(), IncrementalRestore::Guid::kSize) == 0;
}

} }  // namespace incremental_restore_cpp

IncrementalRestore::IncrementalRestore(ReaderSource owner) : m_owner(std::move(owner)) {}

IncrementalRestore::~IncrementalRestore() { UnregisterDaCallback(); }

bool IncrementalRestore::DetectPreviousSliceIndex(resizer::BackupImageReader* reader, unsigned int& index) const {
  if (reader == nullptr || m_previousSlice.IsNull()) return false;
  const unsigned int count = reader->GetImagesCount();
  for (unsigned int i = 0; i < count; ++i) {
    if (!incremental_restore_cpp::IsSlicePoint(reader, i, m_previousSlice)) continue;
    index = i;
    return true;
  }
  return false;
}

bool IncrementalRestore::DetectUpperBoundIndex(resizer::BackupImageReader* reader, unsigned int& index) {
  if (m_upperBound == kNotComputed) {
    m_upperBound = kNoBound;
    if (reader != nullptr && !m_previousSlice.IsNull()) {
      // Downward from the newest item: the last point passed before the
      // previous slice is the first point after it.
      int candidate = kNoBound;
      for (unsigned int i = reader->GetImagesCount(); i-- > 0;) {
        if (reader->GetImageType(i) != incremental_restore_cpp::kIncrementalPitItem) continue;
        if (incremental_restore_cpp::IsSlicePoint(reader, i, m_previousSlice)) {
          m_upperBound = candidate;
          break;
        }
        candidate = static_cast<int>(i);
      }
    }
  }
  if (m_upperBound < 0) return false;
  index = static_cast<unsigned int>(m_upperBound);
  return true;
}

bool IncrementalRestore::FindPreviousIndex(resizer::BackupImageReader* reader, unsigned int index,
                                           unsigned int& previous) {
  unsigned int bound = 0;
  if (!DetectUpperBoundIndex(reader, bound) || index == 0) return false;
  while (index >= bound) {
    PartitionParameters params;
    ExtraPartitionParameters extra;
    const Common::Error read = reader->GetImageParameters(index, params, extra);
    const unsigned int parent = extra.ParentIndex;
    FreeExtraPartitionParameters(extra);
    // An image whose parameters cannot be read, or a parent that is not an
    // earlier image (a damaged list), gives no base: the partition is then
    // restored whole, which is slower but never wrong.
    if (read.Failed() || parent == 0 || parent >= index) return false;
    index = parent;
  }
  previous = index;
  return true;
}

void IncrementalRestore::RestorePartition(const RestorePartitionParamsForCallback& params, Common::Error* error) {
  resizer::BackupImageReader* reader = params.reader;
  unsigned int previous = 0;
  const Common::Error result =
      FindPreviousIndex(reader, params.index, previous)
          ? reader->RestorePartitionChanges(params.index, previous, params.params, params.format)
          : reader->RestorePartitionChanges(params.index, params.params, params.format);
  if (result.Failed()) {
    if (error != nullptr) *error = result;
    return;
  }
  RestorePartitionParams restored;
  restored.reader = reader;
  restored.index = params.index;
  restored.params = params.params;
  restored.format = params.format;
  // The merge folder name belongs to the commit's record and is freed with
  // it; the fix after the commit has no use for it.
  restored.format.MergeDirName = nullptr;
  m_restored.push_back(std::move(restored));
}

void IncrementalRestore::FixPartitions(Common::Error* error) {
  try {
    if (m_callback != nullptr) m_callback->OnFixPartitions(error);
    if (m_previousFix != nullptr) {
      Common::Error chained;
      m_previousFix(&chained);
      if (chained.Failed()) throw chained;
    }
    std::list<RestorePartitionParams> restored;
    restored.swap(m_restored);
    for (const RestorePartitionParams& partition : restored) {
      const Common::Error fixed =
          partition.reader->FixPartitionAfterRestoreChanges(partition.index, partition.params, partition.format);
      if (fixed.Failed()) throw fixed;
    }
  } catch (const Common::Error& failure) {
    if (error != nullptr) *error = failure;
  }
}

void IncrementalRestore::RegisterDaCallback() {
  // Registered already: the fix callback in force is this object's own,
  // and saving it as the previous one would make the fix call itself.
  if (m_registered) return;
  if (!m_bindings) m_bindings = std::make_unique<Processor::CallbackWrapper<IncrementalRestore, kBindings>>(this);
  m_installedRestore = m_bindings->Bind(&IncrementalRestore::RestorePartition);
  DaSetRestorePartitionCallBack(m_installedRestore);
  m_previousFix = DaGetFixPartitionCallBack();
  m_installedFix = m_bindings->Bind(&IncrementalRestore::FixPartitions);
  DaSetFixPartitionCallBack(m_installedFix);
  m_registered = true;
}

void IncrementalRestore::UnregisterDaCallback() {
  if (!m_bindings) return;
  if (m_registered) {
    if (DaGetRestorePartitionCallBack() == m_installedRestore) DaSetRestorePartitionCallBack(nullptr);
    // Later commits keep the fix callback that was in force before.
    if (DaGetFixPartitionCallBack() == m_installedFix) DaSetFixPartitionCallBack(m_previousFix);
  }
  m_previousFix = nullptr;
  m_installedRestore = nullptr;
  m_installedFix = nullptr;
  m_registered = false;
  m_bindings.reset();
}

Processor::String IncrementalRestore::GetOperationInfo() const {
  resizer::BackupImageReader* reader = m_owner ? m_owner() : nullptr;
  if (reader == nullptr) return Processor::String();
  unsigned int index = 0;
  if (!DetectPreviousSliceIndex(reader, index))
    return Processor::String(TEXT_ADD_INFORMATION_FIRST_INCREMENTAL_RESTORE_STARTED);
  const Processor::Variant args[] = {Processor::Variant(reader->GetImageTime(index))};
  return Processor::FormatMessageText(Processor::String(TEXT_ADD_INFORMATION_INCREMENTAL_RESTORE_STARTED), args, 1);
}

void IncrementalRestore::Prepare() {
  RegisterDaCallback();
  const Processor::String info = GetOperationInfo();
  if (info.isEmpty()) return;
  Processor::MessageEx(Common::kEventInformation, incremental_restore_cpp::kIncrementalInfoModule, 0, info, static_cast<const Processor::Variant*>(nullptr), 0);
}

}  // namespace DaProcessor
