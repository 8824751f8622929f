#pragma once

// The imaging core's errors: module 7, code 0x70000 + n, one class per n.
// Code inside the imaging layer catches a class (detection catches
// InvalidFileSystem); everything outside catches Common::Error and compares
// codes. Misuse and broken invariants are Common::Error 0x70001 with an 8-bit
// text beginning "Internal error: ".

#include <cstdarg>
#include <new>
#include <string_view>

#include "common/error.h"
#include "common/pipeline/pipeline_errors.h"
#include "common/text_table.h"
#include "fdisk/ver2c/fs_type.h"

namespace resizer {

constexpr unsigned int kModule = 7;
constexpr unsigned int kInternalError = Common::kPipelineInternalError;

// Throws the internal error 0x70001 with `text` (which begins "Internal
// error: ").
[[noreturn]] void ThrowInternal(unsigned long long location, const char* text);

// A damage record (Common::MakeDamageError) to be thrown as one of the
// classes below: the class keeps its code and the record names the object.
struct DamageRecord {
  Common::Error error;
};

#define KESTROM_RESIZER_ERROR(Name, n)                                                   \
  class Name : public Common::Error {                                                    \
   public:                                                                               \
    static constexpr unsigned int kCode = 0x70000 + (n);                                 \
    explicit Name(unsigned long long location)                                           \
        : Common::Error(location, kCode, TEXT_RESERR_##Name) {}                          \
    explicit Name(const DamageRecord& damage) : Common::Error(damage.error) {}           \
    static const unsigned short* Text() { return TEXT_RESERR_##Name; }                   \
                                                                                         \
   protected:                                                                            \
    Name(unsigned long long location, unsigned int code, const unsigned short* text)     \
        : Common::Error(location, code, text) {}                                         \
  };

KESTROM_RESIZER_ERROR(ReadError, 3)
KESTROM_RESIZER_ERROR(WriteError, 4)
KESTROM_RESIZER_ERROR(InvalidFileSystem, 5)
KESTROM_RESIZER_ERROR(InvalidPartitionSize, 6)
KESTROM_RESIZER_ERROR(FormatImpossible, 7)
KESTROM_RESIZER_ERROR(ResizeImpossible, 8)
KESTROM_RESIZER_ERROR(UnableToSetVolumeLabel, 9)
KESTROM_RESIZER_ERROR(UnsupportedFSVersion, 10)
KESTROM_RESIZER_ERROR(CorruptFAT, 11)
KESTROM_RESIZER_ERROR(CorruptDirectory, 14)
KESTROM_RESIZER_ERROR(InvalidFileSize, 15)
KESTROM_RESIZER_ERROR(UnsupportedFS, 16)
KESTROM_RESIZER_ERROR(CorruptGroupDescriptor, 17)
KESTROM_RESIZER_ERROR(CorruptInode, 18)
KESTROM_RESIZER_ERROR(InconsistentLinkCount, 19)
KESTROM_RESIZER_ERROR(InvalidBlockList, 20)
KESTROM_RESIZER_ERROR(DiskFull, 21)
KESTROM_RESIZER_ERROR(CorruptBlockBitmap, 22)
KESTROM_RESIZER_ERROR(CorruptInodeBitmap, 23)
KESTROM_RESIZER_ERROR(CorruptMFTBitmap, 24)
KESTROM_RESIZER_ERROR(CorruptFileRecord, 25)
KESTROM_RESIZER_ERROR(InvalidFileReference, 26)
KESTROM_RESIZER_ERROR(CorruptAttributeList, 27)
KESTROM_RESIZER_ERROR(CorruptRunList, 28)
KESTROM_RESIZER_ERROR(CorruptNode, 29)
KESTROM_RESIZER_ERROR(UnfinishedTransactions, 30)
KESTROM_RESIZER_ERROR(UnsupportedImageVersion, 31)
KESTROM_RESIZER_ERROR(SnapshotError, 33)
KESTROM_RESIZER_ERROR(Canceled, 34)
KESTROM_RESIZER_ERROR(BadBlocks, 35)
KESTROM_RESIZER_ERROR(MergeImpossible, 36)
KESTROM_RESIZER_ERROR(CorruptIndex, 37)
KESTROM_RESIZER_ERROR(LimitOf32Bit, 38)
KESTROM_RESIZER_ERROR(EncryptionError, 39)
KESTROM_RESIZER_ERROR(DedupInvalid, 41)
KESTROM_RESIZER_ERROR(DiskQuotaOverflow, 42)
KESTROM_RESIZER_ERROR(SectorNotStored, 44)
KESTROM_RESIZER_ERROR(SectorSizeMismatch, 45)

#undef KESTROM_RESIZER_ERROR

// The two the pipeline kit throws too: out of memory (2) and a stream that
// does not decode (32). One class each, so that catching either catches what
// the kit's codecs, queues and pools throw.
using NotEnoughMemory = Common::PipelineOutOfMemory;
using CorruptImage = Common::PipelineDamagedStream;
static_assert(NotEnoughMemory::kCode == 0x70000 + 2 && CorruptImage::kCode == 0x70000 + 32);

// Damage found in one object of the file system or the image: `code` with
// the text "`head`: kind number: reason" ("I-node corrupted: inode 1234: 3
// links in a folder") and the damage fields of Common::MakeDamageError.
// `number` kDamageSingle for an object that is one of its kind
// ("superblock"), `offset` kDamageNoOffset when not known; the reason is
// printf-formed (at most 200 bytes kept).
constexpr unsigned long long kDamageSingle = Common::kNoDamageNumber;
constexpr unsigned long long kDamageNoOffset = Common::kNoDamageOffset;
Common::Error MakeDamage(unsigned long long location, unsigned int code, const unsigned short* head, const char* kind,
                         unsigned long long number, unsigned long long offset, const char* format, va_list args);
Common::Error Damage(unsigned long long location, unsigned int code, const unsigned short* head, const char* kind,
                     unsigned long long number, unsigned long long offset, const char* format, ...)
    __attribute__((format(printf, 7, 8)));

// Throws the damage as class E (one of the classes above, or CorruptImage),
// so that its code, its text and catching it by class stay as they were.
template <class E>
[[noreturn]] __attribute__((format(printf, 5, 6))) void ThrowDamage(unsigned long long location, const char* kind,
                                                                     unsigned long long number,
                                                                     unsigned long long offset, const char* format,
                                                                     ...) {
  va_list args;
  va_start(args, format);
  DamageRecord damage{MakeDamage(location, E::kCode, E::Text(), kind, number, offset, format, args)};
  va_end(args);
  throw E(damage);
}

// A label that can only be written by rewriting the file system.
class ResizeRequired : public ResizeImpossible {
 public:
  explicit ResizeRequired(unsigned long long location)
      : ResizeImpossible(location, ResizeImpossible::kCode, TEXT_RESERR_ResizeImpossible) {}
};

// The partition holds the processor's file system, but it cannot be
// processed; carries the code of the actual cause. The type is filled in by
// the processor factory before the error travels on.
class ErrorInSuperblock : public Common::Error {
 public:
  ErrorInSuperblock(unsigned long long location, unsigned int code, const unsigned short* text)
      : Common::Error(location, code, text) {}
  explicit ErrorInSuperblock(const Common::Error& cause) : Common::Error(cause) {}

  fs_type GetFSType() const { return m_type; }
  void SetFSType(fs_type type) { m_type = type; }

 private:
  fs_type m_type = FsType::kNone;
};

// A file system whose own size reaches past its partition (a partition
// cut, or an entry rewritten smaller): InvalidPartitionSize, in words that
// give both sizes in the partition's sectors.
[[noreturn]] void ThrowLargerThanPartition(unsigned long long location, unsigned long long fsSectors,
                                           unsigned long long partitionSectors);

// The error of a stored error number: empty for 0, the class of the table for
// a known n, the internal error "unknown error" for any other.
Common::Error DecodeResizerError(unsigned int n);

// A stored chunk that cannot be decoded, named by its index, its archive
// offset and its stored size (the damage fields "chunk", "offset", an empty
// "reason", then "size"; Common::MakeDamageError): the damaged
// image error (CorruptImage's code) with `cause`, the decoder's own finding,
// as its cause. kUnknownChunkOffset: where the archive keeps it is not known.
constexpr unsigned long long kUnknownChunkOffset = ~0ull;
Common::Error ChunkDamage(unsigned long long location, unsigned long long chunk, unsigned long long offset,
                          unsigned long long size, const Common::Error& cause);

// The words of `error` for a line that names partition `partition` already
// (the host's warnings): the error's own text, and for damage the byte of
// the partition where it lies ("Node corrupted: catalog node 0: ..., at byte
// 1050624 of the partition"), so the partition is named once. Anything that
// is no damage record, and partition 0, keep their text. `place` is what the
// byte counts in: a file system over a whole disk without a table counts in
// "the whole disk", as its line names it.
Common::WString WordsOnPartition(const Common::Error& error, unsigned long long partition,
                                 std::string_view place = "the partition");

// Throws a Common::Error for a failed file operation: a full disk, out of
// memory, cancellation and (for reads) a corrupted file become their imaging
// errors, anything else `code` with `message`; `cause` stays the cause.
[[noreturn]] void ThrowFileError(unsigned long long location, unsigned int code,
                                 const unsigned short* message, const Common::Error& cause);

// While any NewHandler lives, a failed allocation throws NotEnoughMemory
// (the pipeline kit's scope, shared with its workers).
using NewHandler = Common::PipelineNewHandler;

}  // namespace resizer
