#include "backup/cdimage/sector_out.h"

#include "common/text_table.h"
#include "file/file_error.h"

namespace CdImage {

bool WriteSector(o_file* out, const unsigned char* sector) {
  if (out->IsErrorPending()) return false;
  unsigned long done = 0;
  out->Write(sector, kSectorSize, done);
  if (done < kSectorSize && !out->IsErrorPending())
    out->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  return !out->IsErrorPending();
}

bool WriteSector(o_file* out, const unsigned char* sector, MD5Context& digest) {
  if (!WriteSector(out, sector)) return false;
  digest.Update(sector, kSectorSize);
  return true;
}

}  // namespace CdImage
