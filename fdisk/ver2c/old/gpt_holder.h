#pragma once

// A GPT partition that only the engine reads, as a holder of the classic
// computer's easy-volume disk.

#include "fdisk/easy_vol.h"

namespace Fdisk {
namespace Old {

class GptHolder : public holder_easy_vol {
 public:
  // One location (taken over, array new); `handler` may be null (one
  // reference taken over).
  GptHolder(stddisk* disk, vol_location* location, unsigned long long size, const FdiskGuid& partition,
            const FdiskGuid& type, vol_handler* handler);
  GptHolder(const GptHolder& source);
  ~GptHolder() override;

  holder* Clone() const override;
  unsigned char GetPartitionType() const override { return m_mbrType; }
  // Marks the parameters as a GPT partition's and leaves the rest alone.
  bool Fill(ExtraPartitionParameters& params) const override;
  bool IsPrimary() const override { return true; }
  // Null when the type GUID is all zero.
  const FdiskGuid* GetGptPartitionType() const override;
  // A null handler is ignored (VolClose detaches).
  void SetVolHandler(vol_handler* handler) override;
  void VolClose() override;
  void SetMbrType(unsigned char type) { m_mbrType = type; }

 private:
  FdiskGuid m_type;
  unsigned char m_mbrType = 0;
};

}  // namespace Old
}  // namespace Fdisk
