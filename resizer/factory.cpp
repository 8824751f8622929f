#include "resizer/factory.h"

#include <atomic>
#include <memory>
#include <new>

#include "resizer/errors.h"
#include "resizer/fs_processor.h"

namespace resizer {

namespace factory_cpp { namespace {

std::atomic<FSProcessorCreator>* Creators() {
  // Function-local, so libraries may enable their types while statics
  // initialise.
  static std::atomic<FSProcessorCreator> creators[kCreatorSlots] = {};
  return creators;
}

} }  // namespace factory_cpp

void RegisterCreator(fs_type type, FSProcessorCreator creator) {
  const int slot = static_cast<int>(type);
  if (slot < 0 || slot >= static_cast<int>(kCreatorSlots)) return;
  factory_cpp::Creators()[slot].store(creator, std::memory_order_release);
}

FSProcessorCreator GetCreator(fs_type type) {
  const int slot = static_cast<int>(type);
  if (slot < 0 || slot >= static_cast<int>(kCreatorSlots)) return nullptr;
  return factory_cpp::Creators()[slot].load(std::memory_order_acquire);
}

FSProcessor* DoCreateFSProcessor(fs_type type) {
  FSProcessorCreator creator = GetCreator(type);
  if (creator == nullptr) throw InvalidFileSystem(COMMON_LOCATION);
  FSProcessor* processor = nullptr;
  try {
    processor = creator();
  } catch (const std::bad_alloc&) {
    throw NotEnoughMemory(COMMON_LOCATION);
  }
  if (processor == nullptr) throw InvalidFileSystem(COMMON_LOCATION);
  return processor;
}

FSProcessor* InitSourceFSProcessor(unsigned int operation, const PartitionParameters& partition, fs_type type) {
  if (partition.Size == 0) throw InvalidPartitionSize(COMMON_LOCATION);
  std::unique_ptr<FSProcessor> processor(DoCreateFSProcessor(type));
  processor->SetPlacement(partition.Disk, partition.SectorSize, partition.FirstSector, partition.Size,
                          partition.CancelFlag, nullptr, nullptr, partition.RecordedSectors);
  if ((operation & kOperationHybridSource) != 0) processor->RestoreFromHybridBackup();
  if (operation == kOperationReplayOnly) processor->SetReadOnlyUse();
  try {
    processor->ReadSuperblock();
  } catch (ErrorInSuperblock& e) {
    e.SetFSType(processor->FSType());
    throw;
  }
  return processor.release();
}

FSProcessor* DetectSourceFSProcessor(unsigned int operation, const PartitionParameters& partition) {
  const fs_type stated = partition.FSType;
  const int statedSlot = static_cast<int>(stated);
  unsigned int mask = partition.CandidateTypes & ~1u & ((1u << kCreatorSlots) - 1);
  if (mask == 0) return InitSourceFSProcessor(operation, partition, stated);
  if (statedSlot > 0 && statedSlot < static_cast<int>(kCreatorSlots)) mask &= ~(1u << statedSlot);
  for (unsigned int t = 1; t < kCreatorSlots; ++t)
    if (GetCreator(static_cast<fs_type>(t)) == nullptr) mask &= ~(1u << t);
  if (mask == 0) return InitSourceFSProcessor(operation, partition, stated);

  if (statedSlot != 0) {
    try {
      return InitSourceFSProcessor(operation, partition, stated);
    } catch (const InvalidFileSystem&) {
    }
  }
  for (unsigned int t = 1; t < kCreatorSlots; ++t) {
    if ((mask & (1u << t)) == 0) continue;
    try {
      return InitSourceFSProcessor(operation, partition, static_cast<fs_type>(t));
    } catch (const InvalidFileSystem&) {
    }
  }
  if (statedSlot != 0) throw InvalidFileSystem(COMMON_LOCATION);
  return InitSourceFSProcessor(operation, partition, FsType::kNone);
}

}  // namespace resizer
