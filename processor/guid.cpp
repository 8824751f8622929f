#include "processor/guid.h"

#include <string>

#include "common/guid.h"
#include "processor/string.h"

namespace Processor {

bool CreateGUID(String& text) {
  Common::Guid guid;
  if (!Common::CreateGuid(guid, nullptr)) return false;
  text = String::FromUtf8(Common::Guid2Text(guid));
  return true;
}

void GetCurrentProcessGuid(String& text) {
  static const std::string processGuid = [] {
    Common::Guid guid;
    // Without random bytes the process still answers one stable (null) id.
    if (!Common::CreateGuid(guid, nullptr)) guid.Clear();
    return Common::Guid2Text(guid);
  }();
  text = String::FromUtf8(processGuid);
}

}  // namespace Processor
