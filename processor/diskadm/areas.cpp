#include "processor/diskadm/areas.h"

#include "common/text_table.h"

namespace DaProcessor {

bool FreeSpaceImpl::_GetText(unsigned int kind, Processor::String& text, unsigned int flags) const {
  switch (kind) {
    case 0:
    case 5:
    case 6:
    case 7:
      text = Processor::String(TEXT_UNALLOCATED);
      return true;
    default:
      return DiskSpaceImpl::_GetText(kind, text, flags);
  }
}

int FreeSpaceImpl::Compare(Processor::Interface* other) const {
  if (!Processor::InterfaceCast<FreeSpace>(other)) return 0;
  return CompareArea(other);
}

bool MBRImpl::_GetText(unsigned int kind, Processor::String& text, unsigned int flags) const {
  switch (kind) {
    case 0:
    case 5:
    case 6:
    case 7:
      text = Processor::String(TEXT_MBR);
      return true;
    case 8:
      text.remove();
      return true;
    default:
      return DiskSpaceImpl::_GetText(kind, text, flags);
  }
}

}  // namespace DaProcessor
