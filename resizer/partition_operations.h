#pragma once

// The entry layer of the imaging core. Every request (check, detect, label,
// format, resize, merge, bitmaps, hashes, chunk enumerators, traversal,
// fix-ups, journal replay) is one operation word whose bits switch on the
// steps of a single executor.
//
// The record operations answer a Common::Error (empty on success) and run
// with the out-of-memory handler installed; the free functions below them
// throw, for the sector image writer and reader.

#include "common/error.h"
#include "resizer/parameters.h"

class BackupFileFilter;
class JournalReplayDisk;

namespace Fdisk {
class SnapshotVolume;
}

namespace resizer {

class AlignedBuffer;
class Bitmap;
class ChunkEnumerator;
class NumberArray;

// Bits of the operation word.
namespace op {
constexpr unsigned int kFastRead = 0x1;
constexpr unsigned int kFromImage = 0x2;
constexpr unsigned int kDetect = 0x8;
constexpr unsigned int kCheck = 0x10;
constexpr unsigned int kSnapshot = 0x20;
constexpr unsigned int kLoad = 0x40;
constexpr unsigned int kLabel = 0x80;
constexpr unsigned int kTarget = 0x100;
constexpr unsigned int kFormat = 0x200;
constexpr unsigned int kCopy = 0x400;
constexpr unsigned int kMerge = 0x800;
constexpr unsigned int kFixAfterRestore = 0x1000;
constexpr unsigned int kBitmap = 0x2000;
constexpr unsigned int kIncrementalHash = 0x4000;
constexpr unsigned int kTraverse = 0x8000;
constexpr unsigned int kFilterBitmap = 0x10000;
constexpr unsigned int kChunkEnumerator = 0x20000;
constexpr unsigned int kHybrid = 0x40000;
constexpr unsigned int kJournalReplay = 0x80000;
// Steps that keep the source step from writing the result record.
constexpr unsigned int kKeepsResult = 0x8D180;
}  // namespace op

// The operations of one partition record (`self` is the result record unless
// said otherwise). They stand for the record's own members.
namespace entry {
Common::Error Check(PartitionParameters& self);
Common::Error FastCheck(PartitionParameters& self);
Common::Error DetectFileSystem(PartitionParameters& self);
// Checks through a snapshot of the partition; the record keeps its own
// placement and takes the snapshot's write counter.
Common::Error Check(PartitionParameters& self, Fdisk::SnapshotVolume* volume);
// A label that cannot be written in place is written by rewriting the file
// system onto itself; `changed` tells whether the partition was touched by a
// failure.
Common::Error SetLabel(PartitionParameters& self, const FormatParameters& format, bool& changed);
Common::Error Format(PartitionParameters& self, const FormatParameters& format);
Common::Error GetFormatParameters(PartitionParameters& self, const FormatParameters& format);
Common::Error Resize(PartitionParameters& self, const PartitionParameters& source, const FormatParameters& format,
                     bool& changed);
Common::Error GetResizeParameters(PartitionParameters& self, const PartitionParameters& source,
                                  const FormatParameters& format);
Common::Error Merge(PartitionParameters& self, const PartitionParameters& first, const PartitionParameters& second,
                    const FormatParameters& format, bool& changed);
Common::Error GetMergeParameters(PartitionParameters& self, const PartitionParameters& first,
                                 const PartitionParameters& second, const FormatParameters& format);
}  // namespace entry

// The executor behind every entry point: fills an operation record and runs
// it with the out-of-memory handler; never lets anything but the returned
// error out.
Common::Error PartitionOp(unsigned int word, const FormatParameters* format, const PartitionParameters* source,
                          const PartitionParameters* secondSource, PartitionParameters* result, bool* changed);
// Check, fast check and detection: the record is replaced by the result,
// except after a cancellation, which leaves it as it was.
Common::Error CheckPartitionOp(unsigned int word, PartitionParameters* partition);
// Points the record at the whole snapshot volume.
void SetDrive(PartitionParameters& partition, Fdisk::SnapshotVolume* volume);

void GetBitmap(PartitionParameters& partition, NumberArray& metadata, Bitmap& used, NumberArray& journal,
               bool excludePagefiles);
void GetBitmap(Fdisk::SnapshotVolume* volume, PartitionParameters& partition, NumberArray& metadata, Bitmap& used,
               NumberArray& journal, bool excludePagefiles, const unsigned long long* uninitInodes);
void GetIncrementalHash(Fdisk::SnapshotVolume* volume, const PartitionParameters& partition, bool excludePagefiles,
                        Bitmap& hash1, AlignedBuffer& hashBuffer, Bitmap& hash2, Bitmap& metadataBitmap);
void GetIncrementalHash(Fdisk::SnapshotVolume* volume, const PartitionParameters& partition, unsigned int options,
                        BackupFileFilter* filter, bool excludePagefiles, Bitmap& filterBitmap, Bitmap& used,
                        Bitmap& hash1, AlignedBuffer& hashBuffer, Bitmap& hash2, Bitmap& metadataBitmap);
ChunkEnumerator* GetChunkEnumerator(Fdisk::SnapshotVolume* volume, const PartitionParameters& partition,
                                    bool excludePagefiles, Bitmap& hash1, AlignedBuffer& hashBuffer, Bitmap& hash2,
                                    Bitmap& metadataBitmap, const Bitmap& used, unsigned int chunkSize);
ChunkEnumerator* GetChunkEnumerator(Fdisk::SnapshotVolume* volume, const PartitionParameters& partition,
                                    unsigned int options, BackupFileFilter* filter, bool excludePagefiles,
                                    Bitmap& filterBitmap, Bitmap& hash1, AlignedBuffer& hashBuffer, Bitmap& hash2,
                                    Bitmap& metadataBitmap, const Bitmap& used, unsigned int chunkSize);
void TraverseDirectoryTree(const PartitionParameters& partition, bool hybrid, BackupFileFilter* filter,
                           unsigned int options);
void TraverseDirectoryTree(const PartitionParameters& partition, bool hybrid, BackupFileFilter* filter,
                           unsigned int options, const Bitmap& filterBitmap);
void ResizeFromImage(PartitionParameters& target, const PartitionParameters& source, const FormatParameters& format,
                     bool hybrid);
void ResizeFromImage(PartitionParameters& target, const PartitionParameters& source, const FormatParameters& format,
                     bool hybrid, const Bitmap& filterBitmap);
void CheckPartitionImage(PartitionParameters& partition, bool hybrid);
void CheckPartitionImage(PartitionParameters& partition, bool hybrid, const Bitmap& filterBitmap);
void FixAfterRestore(const PartitionParameters& partition, const FormatParameters& format);
void FixAfterRestore(const PartitionParameters& partition, const FormatParameters& format,
                     const Bitmap& filterBitmap);

}  // namespace resizer

// The processor's virtual journal replay disk (null when the file system has
// nothing to replay); the caller owns it. Failures are returned.
Common::Error VirtualJournalReplay(const PartitionParameters& partition, JournalReplayDisk*& disk);
