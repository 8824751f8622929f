#pragma once

// The name and the descriptions of one queued engine operation: the short
// name ("Moving and resizing partition"), the formatted description (a
// title that numbers the operation among all queued ones, the name in bold,
// and the lines of disk, letter, type, file system, label, size and
// cluster size with their old and new values) and a one-item summary.
//
// A pure computation over an operation record that the walk of queued
// operations fills from the engine (walk.cpp). The title's total stands as
// "%??" until the walk knows it.

#include "fdisk/ver2c/fs_type.h"
#include "processor/size_format.h"
#include "processor/string.h"

namespace Processor {
class MessageFormat;
}

namespace DaProcessor {

// The stand-in for the total number of operations in the titles.
inline constexpr char16_t kTotalPlaceholder[] = u"%??";

// One object of a queued operation.
struct OperationSlot {
  unsigned long long disk = 0;  // the engine's disk handle, compared only
  bool inArchive = false;
  bool emulated = false;
  fs_type fs = static_cast<fs_type>(0);
  unsigned long long primary = 0;  // compared only
  unsigned int cylinderBytes = 0;
  unsigned long long firstCylinder = 0;
  unsigned long long lastCylinder = 0;
  unsigned long long hidden = 0;
  unsigned char type = 0;
  Processor::String typeText;
  Processor::String diskText;
  unsigned short letter = 0;  // 'C' to 'Z', or 0
  Processor::String letterText;
  Processor::String systemName;
  bool systemNameComputer = false;
  Processor::String fsText;
  Processor::String label;
  double size = 0;
  Processor::String sizeText;
  double blockSize = 0;
  unsigned int fats = 0;
  unsigned int inodeBytes = 0;
  unsigned int rootEntries = 0;
  bool volume = false;
  unsigned long long userProperty = 0;
};

struct OperationRecord {
  unsigned int ordinal = 0;
  unsigned int code = 0;
  unsigned long long parameter = 0;
  bool rebootBefore = false;
  bool mergePartnerIsPartition = false;
  // 0 the object before the operation, 1 the object as it leaves it, 2 the
  // other partition of a merge or the second part of a split.
  OperationSlot slots[3];
};

struct OperationTexts {
  Processor::String name;
  Processor::String fullText;
  Processor::String itemText;
};

// Fills `texts`; may carry slot 0's file system, its text and label over
// into slot 1 (copies and moves onto no file system).
void DescribePendingOperation(OperationRecord& record, Processor::SizeFormat& sizes,
                              Processor::MessageFormat& formatter, OperationTexts& texts);

// The name of an operation by the naming rules alone.
Processor::String OperationName(const OperationRecord& record);

}  // namespace DaProcessor
