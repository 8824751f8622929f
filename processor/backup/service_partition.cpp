#include "processor/backup/service_partition.h"

#include <cstring>

namespace DaProcessor {

void EnumImagesOnServicePartition(rio_dir*, unsigned int, std::vector<PointInTimeInfo>& list, const char*) {
  list.clear();
}

unsigned int GetIndexForHiddenArchiveGUID(const unsigned char guid[16], rio_dir* directory, unsigned int type,
                                          const char* password, bool* found) {
  std::vector<PointInTimeInfo> list;
  EnumImagesOnServicePartition(directory, type, list, password);
  for (unsigned int i = 0; i < list.size(); ++i) {
    if (std::memcmp(list[i].hiddenGuid, guid, 16) == 0) {
      if (found) *found = true;
      return i;
    }
  }
  if (found) *found = false;
  return 0;
}

o_file* OpenArchiveForBackup(rio_dir*, unsigned int, bool&) { return nullptr; }

}  // namespace DaProcessor
