#include "resizer/partition_operations.h"

#include <cstring>
#include <memory>
#include <new>

#include "fdisk/ver2c/snapshot_volume.h"
#include "resizer/aligned_buffer.h"
#include "resizer/bitmap.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fs_processor.h"
#include "resizer/journal_replay_disk.h"

namespace resizer {

namespace partition_operations_cpp { namespace {

using ProcessorPtr = std::unique_ptr<FSProcessor>;

// Everything one call asks of the executor; fields not given stay empty.
struct Operation {
  unsigned int word = 0;
  const FormatParameters* format = nullptr;
  const PartitionParameters* source = nullptr;
  const PartitionParameters* secondSource = nullptr;
  PartitionParameters* result = nullptr;
  bool* changed = nullptr;
  NumberArray* metadata = nullptr;
  Bitmap* used = nullptr;
  NumberArray* journal = nullptr;
  Bitmap* hash1 = nullptr;
  AlignedBuffer* hashBuffer = nullptr;
  Bitmap* hash2 = nullptr;
  Bitmap* metadataBitmap = nullptr;
  BackupFileFilter* filter = nullptr;
  const Bitmap* filterBitmapIn = nullptr;
  Bitmap* filterBitmapOut = nullptr;
  bool excludePagefiles = false;
  unsigned long long excludeInode = 0;
  unsigned int traversalOptions = 0;
  unsigned int chunkSize = 0;
  ChunkEnumerator** enumeratorOut = nullptr;
  JournalReplayDisk** replayOut = nullptr;
  const unsigned long long* uninitInodes = nullptr;
  // The type of the source processor, once there is one.
  fs_type* sourceType = nullptr;

  void Execute() const;
  ProcessorPtr DetectOrLoadSourceFS(const PartitionParameters& from, const Bitmap* filterBitmap,
                                    PartitionParameters* to, bool excludePages, unsigned long long inode,
                                    const unsigned long long* inodes) const;
};

bool Has(unsigned int word, unsigned int bits) { return (word & bits) != 0; }

fs_type RequestedType(const FormatParameters* format) {
  return format != nullptr ? format->FS : FsType::kNone;
}

ProcessorPtr Operation::DetectOrLoadSourceFS(const PartitionParameters& from, const Bitmap* filterBitmap,
                                             PartitionParameters* to, bool excludePages, unsigned long long inode,
                                             const unsigned long long* inodes) const {
  PartitionParameters* writeTo = Has(word, op::kKeepsResult) ? nullptr : to;
  const fs_type requested = RequestedType(format);
  ProcessorPtr processor;
  if (Has(word, op::kDetect)) {
    try {
      if (Has(word, op::kTarget) && static_cast<int>(requested) == 0) {
        processor.reset(InitSourceFSProcessor(word, from, FsType::kNone));
        processor->LoadInformation(from);
      } else {
        processor.reset(DetectSourceFSProcessor(word, from));
      }
    } catch (const ErrorInSuperblock& e) {
      if (writeTo != nullptr) writeTo->FSType = e.GetFSType();
      throw;
    }
    if (Has(word, op::kFilterBitmap)) processor->SetFileFilterBitmap(*filterBitmap);
    const bool sameType = from.UsefulInformation != 0 && from.FSType == processor->FSType();
    if (writeTo != nullptr) {
      if (sameType) {
        if (writeTo != &from) *writeTo = from;
      } else {
        processor->SaveInformation(*writeTo);
      }
    }
    if (Has(word, op::kBitmap | op::kIncrementalHash)) {
      processor->SetExcludePagefiles(excludePages);
      processor->SetExcludeInode(inode);
      if (inodes != nullptr) processor->SetInodesWithUninitData(inodes, 4);
    }
    if (Has(word, op::kCheck | op::kFastRead)) {
      if (Has(word, op::kCheck) && Has(word, op::kSnapshot))
        processor->ReadControlStructuresSnapshot();
      else
        processor->ReadControlStructures(word & 3, sameType ? &from : nullptr);
      if (writeTo != nullptr) {
        processor->SaveInformation(*writeTo);
        if (Has(word, op::kCheck)) writeTo->UsefulInformation = 1;
      }
    }
  } else if (Has(word, op::kLoad)) {
    if (static_cast<int>(requested) != 0) {
      // A file system whose check failed is not resized from its saved
      // parameters.
      if (Has(word, op::kTarget) && from.Error.Failed()) throw ResizeImpossible(COMMON_LOCATION);
      processor.reset(DoCreateFSProcessor(from.FSType));
    } else {
      processor.reset(DoCreateFSProcessor(FsType::kNone));
    }
    if (Has(word, op::kFixAfterRestore))
      processor->SetPlacement(from.Disk, from.SectorSize, from.FirstSector, from.Size, from.CancelFlag, nullptr,
                              nullptr, nullptr);
    processor->LoadInformation(from);
    if (Has(word, op::kFilterBitmap)) processor->SetFileFilterBitmap(*filterBitmap);
  }
  if (processor && sourceType != nullptr) *sourceType = processor->FSType();
  return processor;
}

bool Overlap(const FSProcessor& a, const FSProcessor& b) {
  const unsigned long long aEnd = a.GetFirstSector() + a.GetFSSectors();
  const unsigned long long bEnd = b.GetFirstSector() + b.GetFSSectors();
  return a.GetFirstSector() < bEnd && b.GetFirstSector() < aEnd;
}

void Operation::Execute() const {
  if (Has(word, op::kDetect | op::kFixAfterRestore) && (source == nullptr || source->Disk == nullptr))
    ThrowInternal(COMMON_LOCATION, "Internal error: source drive not specified");

  ProcessorPtr processor;
  if (Has(word, op::kMerge)) {
    const unsigned short* name = nullptr;
    if (Has(word, op::kCopy)) {
      name = format != nullptr ? format->MergeDirName : nullptr;
      if (name == nullptr || name[0] == 0)
        ThrowInternal(COMMON_LOCATION, "Internal error: merge directory name not specified");
    }
    if (secondSource == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: source drive not specified");
    ProcessorPtr first = DetectOrLoadSourceFS(*source, nullptr, nullptr, false, 0, nullptr);
    ProcessorPtr second = DetectOrLoadSourceFS(*secondSource, nullptr, nullptr, false, 0, nullptr);
    processor.reset(first->MergeWith(second.get(), name));
    // The merged processor owns both from here on.
    first.release();
    second.release();
  } else if (Has(word, op::kDetect | op::kLoad)) {
    processor = DetectOrLoadSourceFS(*source, filterBitmapIn, result, excludePagefiles, excludeInode, uninitInodes);
  }
  auto need = [&]() -> FSProcessor& {
    if (!processor) ThrowInternal(COMMON_LOCATION, "Internal error: source file system not specified");
    return *processor;
  };

  if (Has(word, op::kBitmap)) need().GetJournaledBlocks(*journal);
  if (Has(word, op::kJournalReplay)) *replayOut = need().VirtualJournalReplay();
  if (Has(word, op::kChunkEnumerator)) need().SetHybridBackupChunkSize(chunkSize);
  if (Has(word, op::kTraverse)) need().TraverseDirectoryTree(filter, traversalOptions, Has(word, op::kIncrementalHash));
  if (Has(word, op::kIncrementalHash)) {
    FSProcessor& p = need();
    p.GetIncrementalHash(*hash1, *hashBuffer, *hash2);
    p.GetFSMetaBitmap(*metadataBitmap);
    Bitmap temporary;
    bool filled = false;
    if (Has(word, op::kTraverse)) {
      p.GetFilterBitmap(*filterBitmapOut);
      if (filterBitmapOut->Count() != 0) {
        p.GetBitmap(Has(word, op::kChunkEnumerator) ? temporary : *used);
        filled = Has(word, op::kChunkEnumerator);
      }
    }
    if (Has(word, op::kChunkEnumerator)) *enumeratorOut = p.GetChunkEnumerator(filled ? temporary : *used);
  }
  if (Has(word, op::kBitmap)) {
    FSProcessor& p = need();
    if (Has(word, op::kSnapshot))
      p.GetBitmapSnapshot(*used);
    else
      p.GetBitmap(*used);
    p.GetMetadata(*metadata);
  }
  if (Has(word, op::kLabel)) {
    FSProcessor& p = need();
    try {
      p.SetVolumeLabel(*format);
    } catch (...) {
      if (changed != nullptr && p.GetSectorsWritten() != 0) *changed = true;
      throw;
    }
    PartitionParameters scratch;
    p.SaveInformation(scratch);
    std::memcpy(result->VolumeLabel, scratch.VolumeLabel, sizeof scratch.VolumeLabel);
  }
  if (Has(word, op::kTarget)) {
    const unsigned char sourceUseful = source != nullptr ? source->UsefulInformation : 0;
    ProcessorPtr target(DoCreateFSProcessor(format->FS));
    if (Has(word, op::kFormat | op::kCopy)) {
      if (result->Disk == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: destination drive not specified");
      bool volatile* cancel = Has(word, op::kCopy) ? (source != nullptr ? source->CancelFlag : nullptr)
                                                   : result->CancelFlag;
      target->SetPlacement(result->Disk, result->SectorSize, result->FirstSector, result->Size, cancel,
                           format->Callback, format->ProgressCounter, nullptr);
    } else {
      target->SetPlacement(nullptr, result->SectorSize, 0, result->Size, nullptr, nullptr, nullptr, nullptr);
    }
    target->CalculateParameters(*format, processor.get());
    if (Has(word, op::kFormat)) target->Format();
    if (Has(word, op::kCopy)) {
      FSProcessor& from = need();
      const bool inPlace = changed != nullptr && from.GetDisk() == target->GetDisk() && Overlap(from, *target);
      if (inPlace) {
        // An overlapping copy cannot stop half way without losing data.
        from.DisableCancel();
        target->DisableCancel();
      }
      try {
        target->Resize(&from);
      } catch (...) {
        // A partly written target is changed, whatever the placement.
        if (changed != nullptr && target->GetSectorsWritten() != 0) *changed = true;
        throw;
      }
    }
    target->SaveInformation(*result);
    result->UsefulInformation = Has(word, op::kLoad) ? sourceUseful : 1;
    target.reset();
    if (Has(word, op::kFixAfterRestore)) need().FixAfterRestore(*format);
  } else if (Has(word, op::kFixAfterRestore)) {
    need().FixAfterRestore(*format);
  }
}

Common::Error Run(const Operation& operation) {
  NewHandler handler;
  try {
    operation.Execute();
  } catch (const Common::Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return NotEnoughMemory(COMMON_LOCATION);
  } catch (...) {
    return Common::Error(COMMON_LOCATION, kInternalError, "Internal error: unexpected exception");
  }
  return Common::Error();
}

Operation Record(unsigned int word, const PartitionParameters* source, PartitionParameters* result) {
  Operation operation;
  operation.word = word;
  operation.source = source;
  operation.result = result;
  return operation;
}

void Throw(const Operation& operation) { operation.Execute(); }

unsigned int Hybrid(bool hybrid) { return hybrid ? op::kHybrid : 0; }

// A fresh result record over the partition's placement.
PartitionParameters CheckResult(const PartitionParameters& partition) {
  PartitionParameters result;
  result.Disk = partition.Disk;
  result.FirstSector = partition.FirstSector;
  result.Size = partition.Size;
  result.CancelFlag = partition.CancelFlag;
  result.FSSize = partition.Size;
  result.StatedFSSize = partition.Size;
  result.BlockSize = 1;
  result.SectorSize = partition.Disk != nullptr ? partition.Disk->GetSectorSize() : 0;
  return result;
}

} }  // namespace partition_operations_cpp

Common::Error PartitionOp(unsigned int word, const FormatParameters* format, const PartitionParameters* source,
                          const PartitionParameters* secondSource, PartitionParameters* result, bool* changed) {
  partition_operations_cpp::Operation operation;
  operation.word = word;
  operation.format = format;
  operation.source = source;
  operation.secondSource = secondSource;
  operation.result = result;
  operation.changed = changed;
  return partition_operations_cpp::Run(operation);
}

Common::Error CheckPartitionOp(unsigned int word, PartitionParameters* partition) {
  PartitionParameters result = partition_operations_cpp::CheckResult(*partition);
  Common::Error error = PartitionOp(word, nullptr, partition, nullptr, &result, nullptr);
  if (error.GetCode() == Canceled::kCode) return error;
  if (error.Failed()) {
    result.CandidateTypes = 0;
    result.UsefulInformation = 0;
    result.Error = error;
  }
  result.WriteCounter = partition->WriteCounter;
  *partition = result;
  return error;
}

void SetDrive(PartitionParameters& partition, Fdisk::SnapshotVolume* volume) {
  if (volume == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: snapshot drive not specified");
  partition.Disk = volume;
  partition.FirstSector = 0;
  partition.Size = volume->GetMaxAbsSector() + 1;
}

namespace partition_operations_cpp { namespace {

Common::Error SnapshotCheck(Fdisk::SnapshotVolume* volume, const PartitionParameters& source,
                            PartitionParameters& result, unsigned long long& writeCounter) {
  NewHandler handler;
  try {
    result.BlockSize = 1;
    result.Size = source.Size;
    result.FSSize = source.Size;
    result.StatedFSSize = source.Size;
    result.SectorSize = source.Disk != nullptr ? source.Disk->GetSectorSize() : 0;
    result.CancelFlag = source.CancelFlag;
    PartitionParameters copy = source;
    SetDrive(copy, volume);
    Common::Error counter = volume->GetWriteCounter(writeCounter);
    if (counter.Failed()) {
      Common::Error error(COMMON_LOCATION, SnapshotError::kCode, TEXT_RESERR_SnapshotError);
      error.AddSuberror(counter);
      return error;
    }
    result.FSSize = copy.Size;
    result.StatedFSSize = copy.Size;
    const unsigned int word = volume->IsFullyLocked() ? 0x18 : 0x38;
    return PartitionOp(word, nullptr, &copy, nullptr, &result, nullptr);
  } catch (const Common::Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return NotEnoughMemory(COMMON_LOCATION);
  }
}

} }  // namespace partition_operations_cpp

// --- Record operations ---

namespace entry {

Common::Error Check(PartitionParameters& self) { return CheckPartitionOp(0x18, &self); }
Common::Error FastCheck(PartitionParameters& self) { return CheckPartitionOp(0x9, &self); }
Common::Error DetectFileSystem(PartitionParameters& self) { return CheckPartitionOp(0x8, &self); }

Common::Error Check(PartitionParameters& self, Fdisk::SnapshotVolume* volume) {
  PartitionParameters result;
  unsigned long long writeCounter = 0;
  Common::Error error = partition_operations_cpp::SnapshotCheck(volume, self, result, writeCounter);
  if (error.GetCode() == Canceled::kCode) return error;
  result.Disk = self.Disk;
  result.FirstSector = self.FirstSector;
  result.Size = self.Size;
  result.WriteCounter = writeCounter;
  if (error.Failed()) {
    result.CandidateTypes = 0;
    result.UsefulInformation = 0;
    result.Error = error;
  }
  self = result;
  return error;
}

Common::Error SetLabel(PartitionParameters& self, const FormatParameters& format, bool& changed) {
  changed = false;
  fs_type detected = FsType::kNone;
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x88, &self, &self);
  operation.format = &format;
  operation.changed = &changed;
  operation.sourceType = &detected;
  Common::Error error = partition_operations_cpp::Run(operation);
  if (error.GetCode() != ResizeImpossible::kCode) return error;
  // Only a processor that refused to write in place gets the rewrite; a file
  // system of no known type cannot take a label at all.
  if (static_cast<int>(detected) == 0) return error;
  FormatParameters rewrite;
  rewrite.FS = detected;
  rewrite.SetVolumeLabel = format.SetVolumeLabel;
  std::memcpy(rewrite.VolumeLabel, format.VolumeLabel, sizeof rewrite.VolumeLabel);
  changed = false;
  Common::Error second = PartitionOp(0x518, &rewrite, &self, nullptr, &self, &changed);
  if (second.Failed()) return second;
  // The rewrite must have carried the label; success without it would be a
  // lie.
  if (format.SetVolumeLabel && std::memcmp(self.VolumeLabel, format.VolumeLabel, sizeof self.VolumeLabel) != 0)
    return error;
  return second;
}

Common::Error Format(PartitionParameters& self, const FormatParameters& format) {
  return PartitionOp(0x300, &format, nullptr, nullptr, &self, nullptr);
}

Common::Error GetFormatParameters(PartitionParameters& self, const FormatParameters& format) {
  return PartitionOp(0x100, &format, nullptr, nullptr, &self, nullptr);
}

Common::Error Resize(PartitionParameters& self, const PartitionParameters& source, const FormatParameters& format,
                     bool& changed) {
  changed = false;
  return PartitionOp(0x518, &format, &source, nullptr, &self, &changed);
}

Common::Error GetResizeParameters(PartitionParameters& self, const PartitionParameters& source,
                                  const FormatParameters& format) {
  return PartitionOp(0x140, &format, &source, nullptr, &self, nullptr);
}

Common::Error Merge(PartitionParameters& self, const PartitionParameters& first, const PartitionParameters& second,
                    const FormatParameters& format, bool& changed) {
  changed = false;
  return PartitionOp(0xD18, &format, &first, &second, &self, &changed);
}

Common::Error GetMergeParameters(PartitionParameters& self, const PartitionParameters& first,
                                 const PartitionParameters& second, const FormatParameters& format) {
  return PartitionOp(0x940, &format, &first, &second, &self, nullptr);
}

}  // namespace entry

// --- Free functions for the image writer and reader ---

void GetBitmap(PartitionParameters& partition, NumberArray& metadata, Bitmap& used, NumberArray& journal,
               bool excludePagefiles) {
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x2009, &partition, &partition);
  operation.metadata = &metadata;
  operation.used = &used;
  operation.journal = &journal;
  operation.excludePagefiles = excludePagefiles;
  partition_operations_cpp::Throw(operation);
}

void GetBitmap(Fdisk::SnapshotVolume* volume, PartitionParameters& partition, NumberArray& metadata, Bitmap& used,
               NumberArray& journal, bool excludePagefiles, const unsigned long long* uninitInodes) {
  SetDrive(partition, volume);
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x2029, &partition, &partition);
  operation.metadata = &metadata;
  operation.used = &used;
  operation.journal = &journal;
  operation.excludePagefiles = excludePagefiles;
  operation.excludeInode = volume->GetStorageInodeId();
  operation.uninitInodes = uninitInodes;
  partition_operations_cpp::Throw(operation);
}

namespace partition_operations_cpp { namespace {

Operation HashOperation(unsigned int word, Fdisk::SnapshotVolume* volume, PartitionParameters& copy,
                        bool excludePagefiles, Bitmap& hash1, AlignedBuffer& hashBuffer, Bitmap& hash2,
                        Bitmap& metadataBitmap) {
  SetDrive(copy, volume);
  Operation operation = Record(word, &copy, nullptr);
  operation.excludePagefiles = excludePagefiles;
  operation.excludeInode = volume->GetStorageInodeId();
  operation.hash1 = &hash1;
  operation.hashBuffer = &hashBuffer;
  operation.hash2 = &hash2;
  operation.metadataBitmap = &metadataBitmap;
  return operation;
}

} }  // namespace partition_operations_cpp

void GetIncrementalHash(Fdisk::SnapshotVolume* volume, const PartitionParameters& partition, bool excludePagefiles,
                        Bitmap& hash1, AlignedBuffer& hashBuffer, Bitmap& hash2, Bitmap& metadataBitmap) {
  PartitionParameters copy = partition;
  partition_operations_cpp::Throw(partition_operations_cpp::HashOperation(0x4008, volume, copy, excludePagefiles, hash1, hashBuffer, hash2, metadataBitmap));
}

void GetIncrementalHash(Fdisk::SnapshotVolume* volume, const PartitionParameters& partition, unsigned int options,
                        BackupFileFilter* filter, bool excludePagefiles, Bitmap& filterBitmap, Bitmap& used,
                        Bitmap& hash1, AlignedBuffer& hashBuffer, Bitmap& hash2, Bitmap& metadataBitmap) {
  PartitionParameters copy = partition;
  partition_operations_cpp::Operation operation = partition_operations_cpp::HashOperation(0xC008, volume, copy, excludePagefiles, hash1, hashBuffer, hash2, metadataBitmap);
  operation.traversalOptions = options;
  operation.filter = filter;
  operation.filterBitmapOut = &filterBitmap;
  operation.used = &used;
  partition_operations_cpp::Throw(operation);
}

ChunkEnumerator* GetChunkEnumerator(Fdisk::SnapshotVolume* volume, const PartitionParameters& partition,
                                    bool excludePagefiles, Bitmap& hash1, AlignedBuffer& hashBuffer, Bitmap& hash2,
                                    Bitmap& metadataBitmap, const Bitmap& used, unsigned int chunkSize) {
  PartitionParameters copy = partition;
  partition_operations_cpp::Operation operation = partition_operations_cpp::HashOperation(0x24008, volume, copy, excludePagefiles, hash1, hashBuffer, hash2, metadataBitmap);
  ChunkEnumerator* enumerator = nullptr;
  // Read only on this road: the enumerator walks the caller's bitmap.
  operation.used = const_cast<Bitmap*>(&used);
  operation.chunkSize = chunkSize;
  operation.enumeratorOut = &enumerator;
  partition_operations_cpp::Throw(operation);
  return enumerator;
}

ChunkEnumerator* GetChunkEnumerator(Fdisk::SnapshotVolume* volume, const PartitionParameters& partition,
                                    unsigned int options, BackupFileFilter* filter, bool excludePagefiles,
                                    Bitmap& filterBitmap, Bitmap& hash1, AlignedBuffer& hashBuffer, Bitmap& hash2,
                                    Bitmap& metadataBitmap, const Bitmap& used, unsigned int chunkSize) {
  PartitionParameters copy = partition;
  partition_operations_cpp::Operation operation = partition_operations_cpp::HashOperation(0x2C008, volume, copy, excludePagefiles, hash1, hashBuffer, hash2, metadataBitmap);
  ChunkEnumerator* enumerator = nullptr;
  // Read only on this road: a filtered bitmap goes into a temporary.
  operation.used = const_cast<Bitmap*>(&used);
  operation.traversalOptions = options;
  operation.filter = filter;
  operation.filterBitmapOut = &filterBitmap;
  operation.chunkSize = chunkSize;
  operation.enumeratorOut = &enumerator;
  partition_operations_cpp::Throw(operation);
  return enumerator;
}

void TraverseDirectoryTree(const PartitionParameters& partition, bool hybrid, BackupFileFilter* filter,
                           unsigned int options) {
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x8008 | partition_operations_cpp::Hybrid(hybrid), &partition, nullptr);
  operation.filter = filter;
  operation.traversalOptions = options;
  partition_operations_cpp::Throw(operation);
}

void TraverseDirectoryTree(const PartitionParameters& partition, bool hybrid, BackupFileFilter* filter,
                           unsigned int options, const Bitmap& filterBitmap) {
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x18008 | partition_operations_cpp::Hybrid(hybrid), &partition, nullptr);
  operation.filter = filter;
  operation.traversalOptions = options;
  operation.filterBitmapIn = &filterBitmap;
  partition_operations_cpp::Throw(operation);
}

void ResizeFromImage(PartitionParameters& target, const PartitionParameters& source, const FormatParameters& format,
                     bool hybrid) {
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x51A | partition_operations_cpp::Hybrid(hybrid), &source, &target);
  operation.format = &format;
  partition_operations_cpp::Throw(operation);
}

void ResizeFromImage(PartitionParameters& target, const PartitionParameters& source, const FormatParameters& format,
                     bool hybrid, const Bitmap& filterBitmap) {
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x1051A | partition_operations_cpp::Hybrid(hybrid), &source, &target);
  operation.format = &format;
  operation.filterBitmapIn = &filterBitmap;
  partition_operations_cpp::Throw(operation);
}

void CheckPartitionImage(PartitionParameters& partition, bool hybrid) {
  partition_operations_cpp::Throw(partition_operations_cpp::Record(0x1A | partition_operations_cpp::Hybrid(hybrid), &partition, &partition));
}

void CheckPartitionImage(PartitionParameters& partition, bool hybrid, const Bitmap& filterBitmap) {
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x1001A | partition_operations_cpp::Hybrid(hybrid), &partition, &partition);
  operation.filterBitmapIn = &filterBitmap;
  partition_operations_cpp::Throw(operation);
}

void FixAfterRestore(const PartitionParameters& partition, const FormatParameters& format) {
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x1040, &partition, nullptr);
  operation.format = &format;
  partition_operations_cpp::Throw(operation);
}

void FixAfterRestore(const PartitionParameters& partition, const FormatParameters& format,
                     const Bitmap& filterBitmap) {
  partition_operations_cpp::Operation operation = partition_operations_cpp::Record(0x11008, &partition, nullptr);
  operation.format = &format;
  operation.filterBitmapIn = &filterBitmap;
  partition_operations_cpp::Throw(operation);
}

}  // namespace resizer

Common::Error VirtualJournalReplay(const PartitionParameters& partition, JournalReplayDisk*& disk) {
  disk = nullptr;
  resizer::partition_operations_cpp::Operation operation = resizer::partition_operations_cpp::Record(0x80008, &partition, nullptr);
  operation.replayOut = &disk;
  return resizer::partition_operations_cpp::Run(operation);
}

Common::Error PartitionParameters::Check() { return resizer::entry::Check(*this); }
Common::Error PartitionParameters::FastCheck() { return resizer::entry::FastCheck(*this); }
Common::Error PartitionParameters::DetectFileSystem() { return resizer::entry::DetectFileSystem(*this); }
Common::Error PartitionParameters::Check(Fdisk::SnapshotVolume* volume) {
  return resizer::entry::Check(*this, volume);
}
Common::Error PartitionParameters::SetLabel(const FormatParameters& format, bool& changed) {
  return resizer::entry::SetLabel(*this, format, changed);
}
Common::Error PartitionParameters::Format(const FormatParameters& format) {
  return resizer::entry::Format(*this, format);
}
Common::Error PartitionParameters::GetFormatParameters(const FormatParameters& format) {
  return resizer::entry::GetFormatParameters(*this, format);
}
Common::Error PartitionParameters::Resize(const PartitionParameters& source, const FormatParameters& format,
                                          bool& changed) {
  return resizer::entry::Resize(*this, source, format, changed);
}
Common::Error PartitionParameters::GetResizeParameters(const PartitionParameters& source,
                                                       const FormatParameters& format) {
  return resizer::entry::GetResizeParameters(*this, source, format);
}
Common::Error PartitionParameters::Merge(const PartitionParameters& first, const PartitionParameters& second,
                                         const FormatParameters& format, bool& changed) {
  return resizer::entry::Merge(*this, first, second, format, changed);
}
Common::Error PartitionParameters::GetMergeParameters(const PartitionParameters& first,
                                                      const PartitionParameters& second,
                                                      const FormatParameters& format) {
  return resizer::entry::GetMergeParameters(*this, first, second, format);
}
