#pragma once

// The file-level movers the operation context drives: a merge moves the
// files of one partition into another, a split moves chosen files of a
// partition into a new one. The context only sets them up, checks, emulates
// and commits them; the movers themselves (mounting both partitions and
// moving files through the file-system drivers) come from the layer that
// owns the drivers, which installs its factory with SetDaMoverFactory.
// Until it does, no mover can be made and merge_init and split_init fail.
//
// These are the faces of the movers the context sees; the movers
// themselves (parter_operation::Merge and Split over MainOperation) derive
// from them.
//
// Parameter blocks are array allocations of bytes (a length-prefixed
// record the caller keeps or hands back); a mover that takes one owns it.

namespace parter_operation {

class ContextMover {
 public:
  virtual ~ContextMover() = default;

  // The quick check (quick) or the file check: 0, or the result code the
  // context keeps as its error.
  virtual unsigned int Check(bool quick) = 0;
  // The change entered into the disk model only, or made for real: the id
  // of the partition that receives the files, 0 on failure.
  virtual unsigned long long Emulate() = 0;
  virtual unsigned long long Commit() = 0;

  virtual void SetSourcePartition(unsigned long long id) = 0;
  virtual void SetToPath(unsigned short* text) = 0;
  virtual void AddPath(unsigned short* text) = 0;
  virtual void RemovePath(unsigned short* text) = 0;
  virtual void SetPreCheckParametrs(unsigned char* block) = 0;
  virtual void SetFileCheckParametrs(unsigned char* block) = 0;
  // Blocks the caller owns; null when there is none.
  virtual unsigned char* GetPreCheckParametrs() = 0;
  virtual unsigned char* GetFileCheckParametrs() = 0;

  virtual unsigned long long GetNumMovedSectors() const = 0;
  virtual unsigned int NumberSparse() const = 0;
  virtual unsigned int NumberSymlinks() const = 0;
  virtual unsigned int NumberCrypted() const = 0;
  virtual unsigned int NumberCompressed() const = 0;
};

class MergeMover : public ContextMover {
 public:
  // Bytes in use on the partition that received the files.
  virtual unsigned long long GetUsedSizePartition() const = 0;
};

class SplitMover : public ContextMover {
 public:
  virtual void SetOriginalPercent(float share) = 0;
  virtual unsigned long long GetUsedSizeSourcePartition() const = 0;
  virtual unsigned long long GetUsedSizeDestinationPartition() const = 0;
};

}  // namespace parter_operation

// The progress callback a mover reports through (done, total, and two
// figures the mover leaves 0).
using DaMoverProgress = void (*)(unsigned int done, unsigned int total, unsigned long long, unsigned long long);

// Makes the movers; a null entry, or a null answer, means none can be made.
// The callback is the interface's registered resizer callback at that time.
struct DaMoverFactory {
  parter_operation::MergeMover* (*CreateMerge)(DaMoverProgress callback) = nullptr;
  parter_operation::SplitMover* (*CreateSplit)(DaMoverProgress callback) = nullptr;
};

// Replaces both entries; answers the factory in force before.
DaMoverFactory SetDaMoverFactory(const DaMoverFactory& factory);
parter_operation::MergeMover* DaCreateMerge();
parter_operation::SplitMover* DaCreateSplit();
