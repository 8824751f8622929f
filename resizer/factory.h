#pragma once

// Processors by file-system type: one process-wide table of creators,
// filled by each type's Enable function, and the entry layer's creation and
// detection on top of it.

#include "fdisk/ver2c/fs_type.h"
#include "resizer/parameters.h"

namespace resizer {

class FSProcessor;

using FSProcessorCreator = FSProcessor* (*)();

// Slots 0 to 16, indexed by fs_type.
constexpr unsigned int kCreatorSlots = 17;
// Operation-word bit: the source partition is stored in a hybrid image.
constexpr unsigned int kOperationHybridSource = 0x40000;
// Detection for a journal replay in memory and nothing else: a driver that
// reads the file system through the replay, never writing it.
constexpr unsigned int kOperationReplayOnly = 0x80008;

template <class T>
struct Registrator {
  static FSProcessor* Create() { return new T(); }
};

// Stores `creator` in the slot of `type` (a type outside 0 to 16 is ignored).
// Types are enabled while the library starts, before imaging runs.
void RegisterCreator(fs_type type, FSProcessorCreator creator);
FSProcessorCreator GetCreator(fs_type type);

// A new processor of `type`, owned by the caller; InvalidFileSystem when the
// type is outside 0 to 16 or not enabled.
FSProcessor* DoCreateFSProcessor(fs_type type);
// Creates a processor of `type`, places it on the partition and reads its
// superblock.
FSProcessor* InitSourceFSProcessor(unsigned int operation, const PartitionParameters& partition, fs_type type);
// The processor whose superblock check accepts the partition: the stated
// type first, then the candidates in ascending type order; a partition
// stated to hold no file system falls back to the raw processor.
FSProcessor* DetectSourceFSProcessor(unsigned int operation, const PartitionParameters& partition);

}  // namespace resizer
