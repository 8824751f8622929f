#pragma once

// The objects for explicit engine identifiers, for what the engine has
// selected, or for the first holder with a drive letter, a textual id or a
// label. An empty reference means there was nothing to create; callers
// report it. The searches by letter, textual id and label leave the
// engine's selection as it was.

#include "processor/diskadm/holder.h"
#include "processor/diskadm/partition.h"
#include "processor/refs.h"

namespace DaProcessor {

// All bits set: the engine's current computer or point in time.
constexpr unsigned int kCurrentId = 0xFFFFFFFFu;

Processor::AutoRef<Holder> CreateComputer(unsigned int computerId);
Processor::AutoRef<Holder> CreateArchive(unsigned int computerId, unsigned int pit);
Processor::AutoRef<Holder> CreateDisk(unsigned int computerId, unsigned int diskId, unsigned int pit);
Processor::AutoRef<Holder> CreateDisk(unsigned int computerId, unsigned int diskId);
Processor::AutoRef<Holder> CreateDisk(unsigned int diskId);
Processor::AutoRef<Partition> CreatePartition(unsigned int partitionId);
// The area or partition that the engine has current.
Processor::AutoRef<Holder> CreateDiskSpace();
// The holder, else the disk, else the computer that the engine has current.
Processor::AutoRef<Holder> CreateHolder();
// 'a' to 'z' count as upper case; any other unit is searched as it is.
Processor::AutoRef<Holder> CreateHolder(unsigned short letter);
Processor::AutoRef<Holder> CreateHolderBySTRID(const Processor::String& strid);
// The label must match exactly, case included.
Processor::AutoRef<Holder> CreatePartitionByLabel(const Processor::String& label);

}  // namespace DaProcessor

// Moves the engine's current holder to the first of its sorted holders
// whose `property` reads `value` and answers its object; the holder stays
// current (0 when none matched).
Processor::AutoRef<DaProcessor::Holder> CreateHolderByParam(int property, unsigned long long value);
