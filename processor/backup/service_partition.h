#pragma once

// Archives on the Safenook as the archive kinds reach them: the points in
// time found there and the writer of the next backup. The scan of the
// partition's volume names and its archive ring come with the Safenook;
// until then a partition holds no point and no writer can be made.

#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "file/file.h"

namespace DaProcessor {

// Archive types as the Safenook numbers them.
constexpr unsigned int kHiddenImageArchive = 0;
constexpr unsigned int kHiddenFileArchive = 1;

// One point in time found on the partition.
struct PointInTimeInfo {
  unsigned int type = kHiddenImageArchive;
  unsigned short volumeName[256] = {};
  unsigned int index = 0;
  unsigned long long time = 0;
  unsigned char hiddenGuid[16] = {};
  unsigned char uniqueId[16] = {};
  unsigned int kind = 0;
  Common::WString description;
};

// The points of every archive of `type` in `directory`. `password` is the
// archive password as UTF-8 (null: none).
void EnumImagesOnServicePartition(rio_dir* directory, unsigned int type, std::vector<PointInTimeInfo>& list,
                                  const char* password);
// The position in the list of the first point whose hidden GUID is `guid`;
// 0 and `found` false when there is none.
unsigned int GetIndexForHiddenArchiveGUID(const unsigned char guid[16], rio_dir* directory, unsigned int type,
                                          const char* password, bool* found);
// The writer of the next backup of `type`; `append` is cleared when a new
// archive is made instead. Null when none can be made.
o_file* OpenArchiveForBackup(rio_dir* directory, unsigned int type, bool& append);

}  // namespace DaProcessor
