#include "fdisk/ver2c/old/ldm_holder.h"

#include "fdisk/vol_handler.h"

namespace Fdisk {
namespace Old {

LdmHolder::LdmHolder(stddisk* disk, unsigned int count, vol_location* locations, unsigned long long size,
                     unsigned int id, LdmVolumeInfo info)
    : holder(disk, 0, size, 0, nullptr),
      holder_easy_vol(disk, count, locations, size, &info.volumeGuid, id),
      m_info(std::move(info)) {}

LdmHolder::LdmHolder(const LdmHolder& source) : holder(&source), holder_easy_vol(source), m_info(source.m_info) {}

LdmHolder::~LdmHolder() { holder::SetVolHandler(nullptr); }

holder* LdmHolder::Clone() const {
  auto* copy = new LdmHolder(*this);
  if (vol_handler* handler = GetVolHandler()) {
    handler->AddRef();
    copy->SetVolHandler(handler);
  }
  return copy;
}

void LdmHolder::SetVolHandler(vol_handler* handler) {
  if (!handler) return;
  holder::SetVolHandler(handler);
  char letter = kNoLetter;
  if (handler->VolGetLetter(letter).IsSuccess()) SetVolLetterOrig(letter);
}

void LdmHolder::VolClose() { holder::SetVolHandler(nullptr); }

}  // namespace Old
}  // namespace Fdisk
