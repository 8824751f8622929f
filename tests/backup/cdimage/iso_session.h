#pragma once

// Lays out an ISO 9660 and Joliet session at sector 0 of an image file from
// a builder's tree, the way a session holds them: the descriptors from
// sector 16, the two ISO 9660 path tables at 32, the ISO 9660 directories,
// the two Joliet path tables and the Joliet directories, then the files'
// data at the sectors AssignDataSectors gives, and zero padding to the
// session's end. The data is copied from the local sources by the test,
// holes kept as holes.

#include <cstdint>
#include <map>
#include <string>

#include "backup/cdimage/cd_image.h"

namespace CdImageTest {

struct IsoSession {
  std::uint32_t sectors;  // the session's length
  std::uint32_t iso_table_size;
  std::uint32_t joliet_table_size;
};

// Adds every directory and regular file below `path` through the builder's
// AddFile; `sources` gets the local path of each file entry.
void AddTreeThroughBuilder(CDImageBuilderISO& builder, const std::string& path,
                           std::map<const CDImageFile*, std::string>& sources);

// Writes the session into `image` (created or truncated).
IsoSession LayOutIsoSession(CDImageBuilderISO& builder, const std::string& image,
                            const std::map<const CDImageFile*, std::string>& sources);

}  // namespace CdImageTest
