#pragma once

// Control requests of the volume layer. Each record begins with the request
// code (file/file.h); the fields follow in the order given.

#include <cstdint>
#include <string>
#include <vector>

#include "file/file.h"

class Mutex;

namespace backupmedia {

// Answered by the multi-volume reader.
constexpr unsigned long long kIoctlVolumeCount = IoctlCode("GVCN");
constexpr unsigned long long kIoctlVolumeInfo = IoctlCode("GVIN");
constexpr unsigned long long kIoctlVolumeBounds = IoctlCode("GVBN");
constexpr unsigned long long kIoctlOpenVolumes = IoctlCode("VNTD");
constexpr unsigned long long kIoctlArchiveTime = IoctlCode("GFTM");
constexpr unsigned long long kIoctlDismount = IoctlCode("DMNT");
// "GAFI": the archive's own files, those that are there (its volumes and
// its lock file), each by name and by device and inode, so that a restore
// can tell them wherever a name leads. None where the files cannot tell.
constexpr unsigned long long kIoctlArchiveFiles = IoctlCode("GAFI");
struct archive_file_identity {
  std::basic_string<unsigned short> leaf;  // its name in its folder
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
struct archive_files_ioctl : ioctl_argument {
  std::vector<archive_file_identity> files;  // out
};
// Answered by the multi-volume writer and the file spaces.
constexpr unsigned long long kIoctlPhysicalLocation = IoctlCode("GSYP");
constexpr unsigned long long kIoctlWritePadding = IoctlCode("WPAD");
constexpr unsigned long long kIoctlWriteLock = IoctlCode("SWLK");
constexpr unsigned long long kIoctlEject = IoctlCode("EJCT");
constexpr unsigned long long kIoctlSplit = IoctlCode("SPLT");
constexpr unsigned long long kIoctlNoCacheDir = IoctlCode("NCDR");
constexpr unsigned long long kIoctlSetPassword = IoctlCode("SPWD");
constexpr unsigned long long kIoctlDirectPlacement = IoctlCode("DWPL");

// "GVCN", "GVIN", "GVBN", "VNTD", "GFTM": the reader's requests share one
// record; each request gives the fields their meaning.
struct volume_ioctl : ioctl_argument {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::int64_t third = 0;
  std::uint32_t fourth = 0;
};

// "WPAD": pads the stream so that the next byte starts a volume block.
struct write_padding_ioctl : ioctl_argument {
  std::int64_t position = 0;        // in: the sender's stream position
  std::int64_t paddingWritten = 0;  // out
  std::uint32_t granularity = 0;    // out
  bool padded = false;              // out: the volume layer padded
};

// "PTNF": a new point in time begins in the archive; answered by the media
// layers that keep an index of points.
constexpr unsigned long long kIoctlPointInTimeInfo = IoctlCode("PTNF");
struct pit_info_ioctl : ioctl_argument {
  unsigned char uniqueId[16] = {};
  unsigned char baseUniqueId[16] = {};  // zeros: the point stands alone
};

// "GTRI": the target recorder behind the archive, when there is one. The
// description begins with the recorder kind.
constexpr unsigned long long kIoctlTargetRecorderInfo = IoctlCode("GTRI");
constexpr std::uint32_t kRecorderKindOptical = 134;
struct target_recorder_info {
  std::uint32_t kind = 0;
};
struct target_recorder_ioctl : ioctl_argument {
  const target_recorder_info* recorder = nullptr;  // out
};

// "SWLK": a lock held around every write to a volume file.
struct write_lock_ioctl : ioctl_argument {
  Mutex* lock = nullptr;
};

// "NCDR": a directory that can write files without the page cache puts its
// interface here.
struct nocache_dir_ioctl : ioctl_argument {
  nocache_dir* dir = nullptr;
};

// "DWPL": where the next large write must lie in memory to go from the
// caller's buffer straight to the volume file, past the cache: a buffer
// whose address is `residue` modulo `alignment` (a power of two). A hint
// only; any buffer is written correctly. Answered by a writer that can
// write so; `answered` stays false elsewhere.
struct direct_placement_ioctl : ioctl_argument {
  std::uint32_t alignment = 1;  // out
  std::uint32_t residue = 0;    // out
  bool answered = false;        // out
};

// "SPWD": credentials for a location; null pointers for empty values.
struct set_password_ioctl : ioctl_argument {
  const unsigned short* userName = nullptr;
  const unsigned short* password = nullptr;
  const unsigned short* path = nullptr;
};

}  // namespace backupmedia
