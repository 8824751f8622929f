#pragma once

// The CD/DVD recorders of the local machine: the kernel's CD-ROM drives,
// each drive that does not say it writes probed with the recorder report
// of the CD recorder program; and the real device node behind each drive's
// path, for the DVD program.

#include <string>

#include "backup/cdrecord/cdrecord.h"
#include "backup/deviceid.h"

namespace backupmedia {

// Empties `list` and appends one record per drive: kind 134 for a drive
// that reports writing, 133 otherwise; the device "-dev=" and the path;
// the name "CDRW<n>:/" or "CD<n>:/" (a root of the Unix tree), not in the
// id; the INQUIRY's vendor, product and revision.
void GetCDROMList(RecorderList& list);
// The real node the last GetCDROMList found for `path`, or `path`.
std::string GetCDRealDev(const std::string& path);

class CDRecordDeviceList : public CDRecord {
 public:
  // Keeps the drives that write: those of kind 134 as they are, the others
  // when their recorder report says so (vendor, product and revision taken
  // from it).
  void GetDeviceList(RecorderList& list);

  // A report field: the characters after the line's first apostrophe, at
  // most `size` of them, as InquiryFieldText gives them from the kernel's
  // answer. `destination` holds size + 1.
  static void CopyField(char* destination, const std::string& line, std::size_t size);
  // What one line of the report sets, if anything.
  static bool ScanReportLine(const std::string& line, RecorderInfo& info, bool& writes);
};

// Fills an empty `list` with the CD/DVD recorders of the local machine.
void GetCDRecordersList(RecorderList& list);

}  // namespace backupmedia
