#include "fdisk/ver2c/old/gpt_holder.h"

#include "fdisk/computer.h"
#include "fdisk/plain_computer.h"
#include "fdisk/ver2c/old/ldm_holder.h"
#include "fdisk/vol_handler.h"
#include "resizer/parameters.h"

namespace Fdisk {
namespace Old {
namespace gpt_holder_cpp { namespace {
constexpr unsigned char kMbrTypeLinux = 0x83;
} }  // namespace gpt_holder_cpp

GptHolder::GptHolder(stddisk* disk, vol_location* location, unsigned long long size, const FdiskGuid& partition,
                     const FdiskGuid& type, vol_handler* handler)
    : holder(disk, 0, size, 0, nullptr), holder_easy_vol(disk, 1, location, size, &partition, 0), m_type(type) {
  if (handler) {
    holder::SetVolHandler(handler);
    char letter = kNoLetter;
    if (handler->VolGetLetter(letter).IsSuccess()) SetVolLetterOrig(letter);
    letter = 0;
    (void)handler->VolGetLetter(letter);
    SetVolLetter(letter);
  }
  // An emulated machine's GPT partitions are offered as Linux partitions.
  const da_computer* computer = disk ? disk->GetComputer() : nullptr;
  if (computer && computer->GetPlatformState() == kPlatformStateReady) m_mbrType = gpt_holder_cpp::kMbrTypeLinux;
}

GptHolder::GptHolder(const GptHolder& source)
    : holder(&source), holder_easy_vol(source), m_type(source.m_type), m_mbrType(source.m_mbrType) {}

GptHolder::~GptHolder() { holder::SetVolHandler(nullptr); }

holder* GptHolder::Clone() const {
  auto* copy = new GptHolder(*this);
  if (vol_handler* handler = GetVolHandler()) {
    handler->AddRef();
    copy->SetVolHandler(handler);
  }
  copy->SetVolLetterOrig(GetVolLetter());
  copy->SetStaleMark(GetStaleMark());
  return copy;
}

bool GptHolder::Fill(ExtraPartitionParameters& params) const {
  params.PSType = kParamsGpt;
  return true;
}

const FdiskGuid* GptHolder::GetGptPartitionType() const { return m_type == FdiskGuid() ? nullptr : &m_type; }

void GptHolder::SetVolHandler(vol_handler* handler) {
  if (!handler) return;
  holder::SetVolHandler(handler);
  char letter = kNoLetter;
  if (handler->VolGetLetter(letter).IsSuccess()) SetVolLetterOrig(letter);
}

void GptHolder::VolClose() { holder::SetVolHandler(nullptr); }

}  // namespace Old
}  // namespace Fdisk
