#pragma once

// Archives on the Safenook: the points in time found there, the archive a
// restore reads and the writer or image builder of the next backup. The
// partition keeps no catalogue; every call scans the volume names of its
// root (servpart_names.h) and places a new archive after the newest one
// in the ring of archive numbers. A backup that runs out of space deletes
// the oldest archive, never the one it is writing.

#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "file/file.h"

class BackupImageBuilder;

namespace DaProcessor {

// Archive types as the Safenook numbers them.
constexpr unsigned int kHiddenImageArchive = 0;
constexpr unsigned int kHiddenFileArchive = 1;

// One point in time found on the partition.
struct PointInTimeInfo {
  unsigned int type = kHiddenImageArchive;
  // The volume through which its archive was opened.
  unsigned short volumeName[256] = {};
  // The point's number in its archive: the image number from 0, or the file
  // archive's point from 1.
  unsigned int index = 0;
  // Seconds since 1970.
  unsigned long long time = 0;
  // Names the point within the partition.
  unsigned char hiddenGuid[16] = {};
  // The point's own id as its archive stores it.
  unsigned char uniqueId[16] = {};
  unsigned int kind = 0;
  Common::WString description;

  // Bytes 0-7 the value, 8-11 zero, 12-15 the index, little-endian.
  static void GenerateGUIDForHiddenArchive(unsigned long long value, unsigned int index, unsigned char guid[16]);
};

// True when a's time is before b's.
bool PointInTimeInfoCompareByTime(const PointInTimeInfo& a, const PointInTimeInfo& b);

// The points of every archive of `type` in `directory`, from the oldest
// archive to the newest; the list is emptied first. `password` is the
// archive password in UTF-8 (null: none); archives it does not open are
// left out.
void EnumImagesOnServicePartition(rio_dir* directory, unsigned int type, std::vector<PointInTimeInfo>& list,
                                  const char* password);
// The sector-image points only.
void EnumImagesOnServicePartition(rio_dir* directory, std::vector<PointInTimeInfo>& list, const char* password);

// The point number (`PointInTimeInfo::index`) of the first record whose
// hidden GUID is `guid`; 0 and `found` false when there is none.
unsigned int GetIndexForHiddenArchiveGUID(const unsigned char guid[16], const std::vector<PointInTimeInfo>& list,
                                          bool* found);
unsigned int GetIndexForHiddenArchiveGUID(const unsigned char guid[16], rio_dir* directory, unsigned int type,
                                          const char* password, bool* found);
// The unique id of the point named `guid`; all zero when there is none.
void GetRealGUIDForHiddenArchive(const unsigned char guid[16], rio_dir* directory, unsigned int type,
                                 const char* password, unsigned char out[16]);

// The archive holding `point`, opened for reading (owned by the caller), or
// null.
ri_file* OpenArchiveForRestore(rio_dir* directory, const PointInTimeInfo& point);
// The writer of the next backup of `type` (owned by the caller); `append`
// is cleared when a new archive is made instead. Null when none can be
// made.
o_file* OpenArchiveForBackup(rio_dir* directory, unsigned int type, bool& append);
// A sector-image builder writing into the partition in service-partition
// mode (owned by the caller), or null.
BackupImageBuilder* BackupToServicePartition(rio_dir* directory, unsigned int type, bool append);
BackupImageBuilder* BackupToServicePartition(rio_dir* directory, bool append);

}  // namespace DaProcessor
