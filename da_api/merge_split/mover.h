#pragma once

// The abstract step machines of merge and split: a Mover is prepared and
// then executed step by step; a MoverList is a mover over many objects that
// also checks, emulates and commits the whole operation.

#include "common/text.h"

namespace parter_operation {

// The state of a merge or split.
enum StateOperation : unsigned int {
  kStateReady = 0,  // ready / running; preparation succeeded
  kStateNew = 1,
  kStatePrepareFailed = 2,
  kStateRoomNeeded = 3,  // the partitions are to be resized
  kStateNoRoom = 4,
  kStateLockFailed = 5,
  kStateAllMoved = 6,
  kStateSomeNotMoved = 7,
  kStateFreeShortHalf = 10,
  kStateFreeShortQuarter = 11,
  kStateFreeShortLess = 12,
  kStateNoRoomAtAll = 13,
  kStateLayoutFailed = 15,
  kStateResizeFailed = 16,
  kStateListFailed = 17,
  // A file lies partly on both partitions (a failure that could not be
  // undone); both parts are kept and the list's error names the file.
  kStateFileSplit = 18,
};

class Mover {
 public:
  Mover() = default;
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;
  virtual ~Mover();

  virtual double GetPercent() = 0;
  virtual void SetPercent(double percent) = 0;
  virtual bool Prepare() = 0;
  // One step; false when there is nothing more to do.
  virtual bool Execute() = 0;
  virtual unsigned int ProgressTotal() = 0;
  virtual unsigned int ProgressCurrent() = 0;
};

class MoverList : public virtual Mover {
 public:
  virtual void AddPath(const Common::WString& path) = 0;
  virtual void RemovePath(const Common::WString& path) = 0;
  virtual StateOperation GetStateOperation() = 0;
  virtual unsigned int Check(bool full) = 0;
  virtual unsigned long long Emulate() = 0;
  virtual unsigned long long Commit() = 0;
};

}  // namespace parter_operation
