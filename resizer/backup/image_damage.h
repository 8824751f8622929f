#pragma once

// Damage the sector-image reader found in one stored image: the corrupted
// image code (0x70020) with the image's index in the image list, the chunk
// (or record) and the byte offset in the archive stream as number fields
// and the reason as a narrow field, so that "chunk 412 of image 2 at byte
// 32751616: digest mismatch" reaches whoever reads the error. The form is
// the volume reader's (backupmedia::VolumeDamage) one layer up.

#include <string>

#include "common/error.h"
#include "file/fwd.h"

namespace resizer {

inline constexpr const char* kImageDamageImageField = "image";
inline constexpr const char* kImageDamageChunkField = "chunk";
inline constexpr const char* kImageDamageOffsetField = "offset";
inline constexpr const char* kImageDamageReasonField = "reason";
// The chunk field of damage to an image's records (its chunk map), not to
// one of its chunks.
inline constexpr unsigned long long kNoChunk = ~0ull;

Common::Error ImageDamage(unsigned long long location, unsigned int image, unsigned long long chunk,
                          unsigned long long offset, const char* reason);

// Damage of one item of a chunk map, as the map's decoder finds it: the
// chunk (the item's index) and the reason, without the image and the
// map's place, which the opener of the map adds (AsImageDamage).
Common::Error MapItemDamage(unsigned long long location, unsigned long long chunk, const char* reason);

// `error` as damage of the image: a plain corrupted-image error becomes
// ImageDamage with `error` as its cause (a MapItemDamage lends it its chunk
// and reason); any other error (one that already names its place, a read
// error, a cancel) stays as it is.
Common::Error AsImageDamage(const Common::Error& error, unsigned long long location, unsigned int image,
                            unsigned long long chunk, unsigned long long offset, const char* reason);

// A chunk map's header that holds a record this version does not know (the
// newer-version error) as damage of the map, with that error as its cause:
// one flipped byte of a known record's id leaves what a newer writer would,
// and nothing in the header tells the two apart. Any other error stays.
Common::Error AsMapHeaderDamage(const Common::Error& error, unsigned long long location);

// Where `position` of the archive lies among its volumes (" in volume 2,
// byte 1234 of its data"); empty for a file that answers no volume
// requests, whose byte the damage names alone.
std::string InVolume(ri_file& file, unsigned long long position);

// A chunk map of image `image` at archive byte `position` that would not
// load, as damage of the image, the same from every opener of the map: an
// unknown record of its header is damage (AsMapHeaderDamage), and a map
// that does not decode is named with its volume and byte after `reason`
// ("the chunk map is damaged in volume 1, byte 4096 of its data"). An error
// that already names its place, a read error or a cancel stays as it is.
Common::Error MapLoadDamage(const Common::Error& thrown, unsigned long long location, ri_file& file, unsigned int image,
                            unsigned long long position, const char* reason);

// True for an error made by ImageDamage (anywhere in the cause chain).
bool IsImageDamage(const Common::Error& error);

}  // namespace resizer
