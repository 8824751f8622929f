#pragma once

// The parameter records of sector images: how the imaging core's partition,
// disk, group and format descriptions are stored as tagged records, with the
// defaults and older forms a reader applies. Encoders add to a builder;
// decoders zero their structure, read with StoreReader::Get and leave Done()
// to their caller. Every bad value read is CorruptImage or
// UnsupportedImageVersion; values that cannot be stored are the internal
// error.

#include "common/error.h"
#include "common/pipeline/compressor.h"
#include "resizer/parameters.h"

namespace resizer {

class StoreBuilder;
class StoreReader;

void Encode(const PartitionParameters& params, StoreBuilder& builder);
void Decode(PartitionParameters& params, StoreReader& reader);
// With the candidate file-system types (record 120) and the write counter
// (record 121), for the flat functions.
void EncodeEx(const PartitionParameters& params, StoreBuilder& builder);
void DecodeEx(PartitionParameters& params, StoreReader& reader);

// The RAID arrays that Decode allocates are released with
// FreeExtraPartitionParameters.
void Encode(const ExtraPartitionParameters& params, StoreBuilder& builder);
void Decode(ExtraPartitionParameters& params, StoreReader& reader);

// The geometry the disk model gives a disk until it is told another; a disk
// record of a disk without geometry stores it.
inline constexpr unsigned char kDefaultSectorsPerTrack = 63;
inline constexpr unsigned char kDefaultHighestHead = 15;

void Encode(const HardDiskParameters& params, StoreBuilder& builder);
void Decode(HardDiskParameters& params, StoreReader& reader);

// The member array that Decode allocates is released with FreeGroupParameters.
void Encode(const GroupParameters& params, StoreBuilder& builder);
void Decode(GroupParameters& params, StoreReader& reader);

// Only "stored" (0) is recorded; every compressing code reads back as 2.
void Encode(compression_algorithm algorithm, StoreBuilder& builder);
void Decode(compression_algorithm& algorithm, StoreReader& reader);

// The merge-directory text that Decode allocates is released with
// FreeFormatParameters.
void Encode(const FormatParameters& params, StoreBuilder& builder);
void Decode(FormatParameters& params, StoreReader& reader);

// A UTF-16 text of at most 255 units in split form: the count, the low
// bytes, the high bytes. `capacity` is the field in units, terminator
// included.
void EncodeName(StoreBuilder& builder, unsigned int id, const unsigned short* name, unsigned int capacity);
void DecodeName(StoreReader& reader, unsigned int id, unsigned short* name, unsigned int capacity);

// Sets `partition`'s file-system error from the stored error number.
void SetStoredError(PartitionParameters& partition, unsigned int number);

}  // namespace resizer

// Flat forms: each returns the error instead of throwing. `size` is the
// buffer's capacity in and the block's length out.
[[nodiscard]] Common::Error EncodePartitionParameters(void* buffer, unsigned int& size,
                                                      const PartitionParameters& params);
[[nodiscard]] Common::Error EncodePartitionParameters(void* buffer, unsigned int& size,
                                                      const PartitionParameters& params,
                                                      const ExtraPartitionParameters& extra);
[[nodiscard]] Common::Error EncodeHardDiskParameters(void* buffer, unsigned int& size,
                                                     const HardDiskParameters& params);
[[nodiscard]] Common::Error EncodeGroupParameters(void* buffer, unsigned int& size, const GroupParameters& params);
[[nodiscard]] Common::Error EncodeFormatParameters(void* buffer, unsigned int& size,
                                                   const FormatParameters& params);

[[nodiscard]] Common::Error DecodePartitionParameters(const void* buffer, unsigned int size,
                                                      PartitionParameters& params);
[[nodiscard]] Common::Error DecodePartitionParameters(const void* buffer, unsigned int size,
                                                      PartitionParameters& params,
                                                      ExtraPartitionParameters& extra);
[[nodiscard]] Common::Error DecodeHardDiskParameters(const void* buffer, unsigned int size,
                                                     HardDiskParameters& params);
[[nodiscard]] Common::Error DecodeGroupParameters(const void* buffer, unsigned int size, GroupParameters& params);
[[nodiscard]] Common::Error DecodeFormatParameters(const void* buffer, unsigned int size,
                                                   FormatParameters& params);
